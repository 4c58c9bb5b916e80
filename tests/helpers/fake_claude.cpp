// A stand-in for the `claude` command (and for `tazu`, the same program under
// another name) for tests of the code that runs Claude Code as a child.
//
// VURN_FAKE_CLAUDE_DIR names its folder. Each run takes the next call number
// n (0, 1, ...) by creating the folder `call-<n>` there, and records into
// `call-<n>/record.json` its program name, arguments, standard input, working
// folder and environment. It then answers with line n of `script.jsonl` in the
// same folder, one JSON object per line, every field optional:
//   "result"     the reply text of the result object (default "")
//   "is_error"   true for a failed run (subtype "error_during_execution", exit 1)
//   "subtype"    the result object's subtype
//   "session_id" the session id (default: the --resume or --session-id value,
//                else a fresh UUID)
//   "stdout"     printed as it is instead of the result object ("" for empty
//                output, any text for output that is not JSON)
//   "stderr"     printed on standard error
//   "delay_ms"   a pause before answering
//   "gate"       a file to wait for before answering (at most two minutes), so
//                a test can hold several runs until each has been called
//   "exit"       the exit status
//   "crash"      true: dies by a memory fault after what it printed
//   "tool_ms"    leaves a tool running for that long that holds both of its
//                output streams, as an agent's background command can; the
//                tool's pid goes to `call-<n>/tool.pid`
// Without --output-format json the answer is the result text alone, as the
// real command prints it. A run without a script line says so and exits 97.
// "--version" alone prints a version line, exits 0 and records nothing.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "support/os_probe.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"
#include "util/spawn.h"
#include "util/subprocess.h"
#include "util/uuid.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace vurn;

std::string read_all_stdin() {
  std::string text;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) text.append(buf, n);
  return text;
}

void put(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The value after `flag` in `args`, when there is one.
std::string value_after(const std::vector<std::string>& args, std::string_view flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return {};
}

bool has_pair(const std::vector<std::string>& args, std::string_view flag, std::string_view value) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag && args[i + 1] == value) return true;
  }
  return false;
}

// Line `n` of the script (lines that are only white space do not count).
std::optional<json> script_line(const fs::path& script, int n) {
  const auto text = util::read_file(script);
  if (!text) return std::nullopt;
  int at_line = 0;
  std::size_t at = 0;
  while (at < text->size()) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(at, end - at);
    at = end + 1;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (at_line++ == n) {
      json j = json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.is_object()) return json::object();
      return j;
    }
  }
  return std::nullopt;
}

[[noreturn]] void crash() {
  test::prepare_to_crash();
  // A low address nothing is mapped at, read at run time so the compiler
  // cannot see through it.
  const auto address = static_cast<std::uintptr_t>(std::strtoull("16", nullptr, 10));
  volatile int* nowhere = reinterpret_cast<volatile int*>(address);
  *nowhere = 1;
  std::abort();
}

}  // namespace

static int run(int argc, char** argv) {
  std::vector<std::string> words = util::utf8_args(argc, argv);
  const std::string argv0 = words.empty() ? std::string() : words.front();
  const std::vector<std::string> args(words.begin() + (words.empty() ? 0 : 1), words.end());
  if (args.size() == 2 && args[0] == "--fake-claude-tool") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(args[1])));
    return 0;
  }

  // The check that it can be started at all takes no call number.
  if (args == std::vector<std::string>{"--version"}) {
    put(stdout, "2.1.328 (Claude Code)\n");
    return 0;
  }

  const auto dir_text = util::env_nonempty("VURN_FAKE_CLAUDE_DIR");
  if (!dir_text) {
    put(stderr, "fake claude: VURN_FAKE_CLAUDE_DIR is not set\n");
    return 98;
  }
  const fs::path dir = util::u8path(*dir_text);

  // Standard input first: the caller may be blocked writing it.
  const std::string input = read_all_stdin();

  // The call number: the first call-<n> folder this run manages to create,
  // so runs at the same time never share a number.
  int n = 0;
  fs::path call;
  for (;; ++n) {
    call = dir / ("call-" + std::to_string(n));
    std::error_code ec;
    if (fs::create_directory(call, ec)) break;
    if (ec || n > 100000) {
      put(stderr, "fake claude: cannot record in " + *dir_text + "\n");
      return 98;
    }
  }

  std::error_code ec;
  json env = json::object();
  for (const auto& [name, value] : util::current_environment()) env[name] = value;
  const json record = {{"argv0", argv0},
                       {"args", args},
                       {"stdin", input},
                       {"cwd", util::to_utf8(fs::current_path(ec))},
                       {"pid", util::current_pid()},
                       {"env", env}};
  // Replaced whole, so a test reading the calls while this one runs never
  // sees a record half written.
  (void)util::atomic_write_string(
      call / "record.json", record.dump(2, ' ', false, json::error_handler_t::replace) + "\n");

  const auto line = script_line(dir / "script.jsonl", n);
  if (!line) {
    put(stderr, "fake claude: no scripted answer for call " + std::to_string(n) + "\n");
    return 97;
  }
  const json& s = *line;

  if (const int delay = s.value("delay_ms", 0); delay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  if (s.contains("gate") && s["gate"].is_string()) {
    const auto gate = util::u8path(s["gate"].get<std::string>());
    (void)test::eventually(std::chrono::minutes(2), [&] { return util::exists(gate); });
  }
  const bool is_error = s.value("is_error", false);
  if (s.contains("stderr") && s["stderr"].is_string()) put(stderr, s["stderr"].get<std::string>());
  std::optional<util::Subprocess> tool;
  if (const long long tool_ms = s.value("tool_ms", 0LL); tool_ms > 0) {
    util::SubprocessOptions o;
    o.program = util::current_exe();
    o.args = {"--fake-claude-tool", std::to_string(tool_ms)};
    o.out = util::Stdio::inherit;
    o.err = util::Stdio::inherit;
    auto started = util::Subprocess::start(o);
    if (!started) {
      put(stderr, "fake claude: the tool did not start: " + started.error() + "\n");
      return 95;
    }
    (void)util::write_file(call / "tool.pid", std::to_string(started->pid()));
    tool.emplace(std::move(*started));
  }

  if (s.contains("stdout") && s["stdout"].is_string()) {
    put(stdout, s["stdout"].get<std::string>());
  } else {
    std::string session = s.value("session_id", std::string());
    if (session.empty()) session = value_after(args, "--resume");
    if (session.empty()) session = value_after(args, "--session-id");
    if (session.empty()) session = util::uuid_v4();
    const std::string result = s.value("result", std::string());
    if (has_pair(args, "--output-format", "json")) {
      const json answer = {
          {"type", "result"},
          {"subtype",
           s.value("subtype", std::string(is_error ? "error_during_execution" : "success"))},
          {"is_error", is_error},
          {"duration_ms", 12},
          {"num_turns", 1},
          {"result", result},
          {"session_id", session},
          {"total_cost_usd", 0.0},
          {"usage", {{"input_tokens", 0}, {"output_tokens", 0}}}};
      put(stdout, answer.dump() + "\n");
    } else {
      put(stdout, result + "\n");
    }
  }

  if (s.value("crash", false)) crash();
  const int status = s.value("exit", is_error ? 1 : 0);
  // Ends without ending the tool, which runs on holding the streams.
  if (tool) std::_Exit(status);
  return status;
}

int main(int argc, char** argv) {
  util::init_stdio();
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    put(stderr, std::string("fake claude: bad script line: ") + e.what() + "\n");
    return 96;
  }
}
