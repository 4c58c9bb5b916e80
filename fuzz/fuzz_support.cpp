/*
 * Sets up, once per process, a temporary data home that the fuzz targets write their inputs into,
 * and turns a broken rule or an escaped exception into an abort reported on the sanitizer channel.
 * The first call to sandbox creates the directory, points the environment below it and registers
 * its removal at exit. write_sandbox_file goes through sandbox, so writing the first input also
 * triggers the set-up.
 */
#include "fuzz_support.h"

#include <sanitizer/common_interface_defs.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "util/fs.h"

namespace vurn::fuzz {
namespace {

namespace fs = std::filesystem;

fs::path make_sandbox() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the six X's in place, so pattern itself becomes the directory's path; an
  // empty TMPDIR counts as unset.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vurn-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make the sandbox directory", pattern);
  const fs::path dir = pattern;
  std::error_code ec;
  for (const char* sub : {"home", "vorq", "xdg", "claude"}) fs::create_directories(dir / sub, ec);
  if (ec) fail("cannot make the sandbox directories", ec.message());

  const auto set = [](const char* name, const fs::path& value) {
    if (::setenv(name, value.c_str(), 1) != 0) fail("setenv failed", name);
  };
  set("HOME", dir / "home");
  set("USERPROFILE", dir / "home");
  set("LOCALAPPDATA", dir / "home");
  set("XDG_DATA_HOME", dir / "xdg");
  set("VORQ_HOME", dir / "vorq");
  set("CLAUDE_CONFIG_DIR", dir / "claude");
  // A zone with summer time that needs no zone files.
  ::setenv("TZ", "PST8PDT,M3.2.0,M11.1.0", 1);
  // Cleared so no session, hand-off or trace setting from the shell that started the fuzzer
  // reaches a target.
  for (const char* name : {"VURN_SESSION_ID", "VURN_HANDOFF_CHILD", "VURN_UNDER_WRAPPER",
                           "VORQ_WRAPPER_HANDOFF", "VORQ_TRACE"}) {
    ::unsetenv(name);
  }
  return dir;
}

// Never deleted, so the path is still valid when remove_sandbox runs at exit.
fs::path* g_sandbox = nullptr;

// The runs close the targets' standard error (-close_fd_mask), where the
// C++ runtime would name an exception that escaped: name it here instead.
[[noreturn]] void report_uncaught() {
  std::string what = "an exception escaped";
  if (const std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what += std::string(": ") + ex.what();
    } catch (...) {
    }
  }
  fail(what);
}

// Installs the handler during static initialization; the bool exists only so set_terminate runs
// before any target code.
const bool g_terminate_reported = (std::set_terminate(report_uncaught), true);

void remove_sandbox() {
  std::error_code ec;
  if (g_sandbox != nullptr) fs::remove_all(*g_sandbox, ec);
}

}  // namespace

const fs::path& sandbox() {
  if (g_sandbox == nullptr) {
    g_sandbox = new fs::path(make_sandbox());
    // Only a normal exit runs this, so a run ended by fail's abort leaves the directory behind.
    std::atexit(remove_sandbox);
  }
  return *g_sandbox;
}

fs::path write_sandbox_file(const fs::path& name, std::string_view bytes) {
  fs::path path = sandbox() / name;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (auto w = util::write_file(path, bytes); !w)
    fail("cannot write the input file", w.error().message());
  return path;
}

std::vector<std::string> split_at_nul(std::string_view bytes) {
  std::vector<std::string> parts;
  if (bytes.empty()) return parts;
  for (;;) {
    const std::size_t at = bytes.find('\0');
    // For example "a\0\0b" gives "a", "" and "b", and a trailing NUL gives a final empty piece.
    parts.emplace_back(bytes.substr(0, at));
    if (at == std::string_view::npos) return parts;
    bytes.remove_prefix(at + 1);
  }
}

void fail(std::string_view rule, std::string_view detail) {
  std::string line = "fuzz: " + std::string(rule);
  // The detail is cut to 400 bytes to keep the summary line short.
  if (!detail.empty()) line += ": " + std::string(detail.substr(0, 400));
  // Through the sanitizers' report channel, which stays open when the
  // fuzzer closes the target's standard error (-close_fd_mask).
  __sanitizer_report_error_summary(line.c_str());
  std::abort();
}

}  // namespace vurn::fuzz
