#pragma once
/// The fake `claude` (helpers/fake_claude.cpp) as a test uses it: a folder of
/// its own with copies named `claude` and `tazu`, the script of its answers,
/// and the calls it recorded.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_env.h"

namespace vurn::test {

/// What one run of the fake saw.
struct FakeClaudeCall {
  std::string argv0;
  std::vector<std::string> args;
  std::string input;  ///< its standard input
  std::string cwd;
  std::vector<std::pair<std::string, std::string>> env;
  /// The value of one of its environment variables.
  std::optional<std::string> env_value(std::string_view name) const;
};

class FakeClaude {
 public:
  /// A fresh folder with `bin/claude` and `bin/tazu` (plus the platform's
  /// suffix), copies of the built fake.
  FakeClaude();

  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path claude() const;
  fs::path tazu() const;
  /// The variable that points the fake at this folder; children need it.
  std::pair<std::string, std::string> env_entry() const;

  /// Appends one answer (a JSON object on one line; see fake_claude.cpp).
  void script(const std::string& json_object);
  /// The calls recorded so far, by call number.
  std::vector<FakeClaudeCall> calls() const;

 private:
  TempDir dir_;
};

}  // namespace vurn::test
