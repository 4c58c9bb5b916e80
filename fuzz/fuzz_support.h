#pragma once
/// What every fuzz target shares: a private data home made once per
/// process, input written to a file in it, and a crash for a broken rule.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vurn::fuzz {

/// A fresh directory below TMPDIR (or /tmp), made on the first call and
/// removed when the process exits normally. On that first call HOME,
/// VORQ_HOME, XDG_DATA_HOME, CLAUDE_CONFIG_DIR, USERPROFILE and LOCALAPPDATA
/// are pointed below it, the session variables are cleared and TZ is fixed,
/// so no target reads or writes the user's own files and every run sees the
/// same environment.
const std::filesystem::path& sandbox();

/// The fuzzer's bytes as a text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// Replaces the file `name` in the sandbox with `bytes` and returns its path.
/// A failed write is a crash: the target would test nothing.
std::filesystem::path write_sandbox_file(const std::filesystem::path& name, std::string_view bytes);

/// `bytes` cut at every NUL byte; an empty input gives no pieces.
std::vector<std::string> split_at_nul(std::string_view bytes);

/// Reports a broken rule where the sanitizers report and aborts, which the fuzzer
/// records as a crash with the input that caused it.
[[noreturn]] void fail(std::string_view rule, std::string_view detail = {});

}  // namespace vurn::fuzz
