/*
 * Runs the built fake claude for a test. The constructor copies the one built fake into a private
 * bin folder under two names. `script` appends answer lines to script.jsonl in the fake's folder.
 * `calls` reads back the record.json files that the fake's runs leave in numbered call-N folders
 * there.
 */
#include "support/fake_claude.h"

#include <cstdio>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "util/fs.h"
#include "util/path.h"

namespace vurn::test {
namespace {

using json = nlohmann::ordered_json;

// Gives the copy the built fake's own extension, so on a platform whose executables carry a suffix
// the copy keeps it; where they carry none the extension is empty.
fs::path with_suffix(const fs::path& dir, const std::string& name) {
  fs::path p = dir / name;
  p += bin_path("fake_claude").extension();
  return p;
}

}  // namespace

std::optional<std::string> FakeClaudeCall::env_value(std::string_view name) const {
  for (const auto& [n, v] : env) {
    if (n == name) return v;
  }
  return std::nullopt;
}

FakeClaude::FakeClaude() {
  fs::create_directories(bin());
  for (const char* name : {"claude", "tazu"}) {
    fs::copy_file(bin_path("fake_claude"), with_suffix(bin(), name),
                  fs::copy_options::overwrite_existing);
  }
}

fs::path FakeClaude::claude() const { return with_suffix(bin(), "claude"); }
fs::path FakeClaude::tazu() const { return with_suffix(bin(), "tazu"); }

std::pair<std::string, std::string> FakeClaude::env_entry() const {
  return {"VURN_FAKE_CLAUDE_DIR", util::to_utf8(dir_.path())};
}

void FakeClaude::script(const std::string& json_object) {
  // Append mode: each call adds one line after the answers scripted before it, so answers keep the
  // order they were scripted in.
  std::FILE* f = util::fopen_path(dir_.path() / "script.jsonl", "ab");
  if (f == nullptr) throw std::runtime_error("cannot write the fake claude script");
  std::fwrite(json_object.data(), 1, json_object.size(), f);
  std::fputc('\n', f);
  std::fclose(f);
}

std::vector<FakeClaudeCall> FakeClaude::calls() const {
  std::vector<FakeClaudeCall> out;
  // Reads call-0, call-1 and so on in order and stops at the first number with no readable record,
  // so a missing number ends the list there.
  for (int n = 0;; ++n) {
    const auto text = util::read_file(dir_.path() / ("call-" + std::to_string(n)) / "record.json");
    if (!text) break;
    const json r = json::parse(*text);
    FakeClaudeCall call;
    call.argv0 = r["argv0"].get<std::string>();
    call.args = r["args"].get<std::vector<std::string>>();
    call.input = r["stdin"].get<std::string>();
    call.cwd = r["cwd"].get<std::string>();
    // The env member is a JSON object; each member becomes one name and value pair.
    for (const auto& [name, value] : r["env"].items())
      call.env.emplace_back(name, value.get<std::string>());
    out.push_back(std::move(call));
  }
  return out;
}

}  // namespace vurn::test
