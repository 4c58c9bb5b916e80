#pragma once
/// The names of the Psyche context store, `psyches/tracked` in the data home:
/// per agent its context `<id>.md`, its memory format `<id>-memformat.xml`,
/// its log `<id>.log` and its lock `<id>.lock`; for the whole store the lock
/// of its repository `.versioning.lock` and the echo-commune excerpts
/// `echo-input-<n>.jsonl`. The store's directory is `psyche_dir`.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "store/path_result.h"

namespace vurn::common {

/// The file names of agent `id` in the store, as the repository adds them.
std::string context_name(std::string_view id);
std::string memformat_name(std::string_view id);
std::string context_log_name(std::string_view id);

/// The same files below the store (the store is created when missing, the
/// files are not), and the agent's lock `<id>.lock`.
[[nodiscard]] PathResult context_file(std::string_view id);
[[nodiscard]] PathResult memformat_file(std::string_view id);
[[nodiscard]] PathResult context_log_file(std::string_view id);
[[nodiscard]] PathResult context_lock_file(std::string_view id);

/// The lock of the store's repository, beside the documents.
std::filesystem::path versioning_lock_path(const std::filesystem::path& store);

/// The excerpt `echo-input-<n>.jsonl` of one echo-commune run.
[[nodiscard]] PathResult echo_input_path(std::int64_t epoch);
/// Whether a file name of the store is that of an excerpt.
bool is_echo_input_name(std::string_view name);

}  // namespace vurn::common
