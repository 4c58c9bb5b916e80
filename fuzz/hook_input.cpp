// The JSON object Claude Code writes on a hook's standard input, through the
// whole message hook: a data home with one perch in service, its spool
// holding one message and its `.has-messages` flag raised, so every input
// is parsed and its session looked up. An input naming the perch's session
// drains the message; it is spooled again for the next input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "hooks/message_hook.h"
#include "msg/spool.h"
#include "store/types.h"
#include "util/fs.h"

namespace {

using namespace vurn;
namespace fs = std::filesystem;

constexpr const char* kPerch = "fuzz-perch";
constexpr const char* kSession = "fuzz-session";

const fs::path& vurnery() {
  static const fs::path dir = [] {
    const fs::path v = fuzz::sandbox() / "vorq" / "vurnery";
    // parent_pid 1 is no Claude Code process: only the session id finds it.
    const auto info = common::InfoJson::make(kPerch, "listen", 1, kSession,
                                             common::PerchState::Listener, 1, std::nullopt);
    fuzz::write_sandbox_file(v / kPerch / "info.json", common::serialize_info(info));
    fuzz::write_sandbox_file(v / kPerch / "ready", "");
    return v;
  }();
  return dir;
}

void refill_spool() {
  if (auto s = common::spool_message(kPerch, "boss", "fuzz <message>\nline two", vurnery()); !s)
    fuzz::fail("cannot spool the fixture message", s.error().message);
}

// What a hook prints is nothing or one line of hook JSON.
void check_output(const std::string& out) {
  if (out.empty()) return;
  if (!out.ends_with('\n') || out.find('\n') != out.size() - 1)
    fuzz::fail("the hook output is not one line", out);
  const auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("hookSpecificOutput"))
    fuzz::fail("the hook output is not hook JSON", out);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vurnery();
  refill_spool();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  (void)hooks::is_hook_input(text);

  const auto event = size % 2 == 0 ? hooks::MessageHookEvent::PreToolUse
                                   : hooks::MessageHookEvent::UserPromptSubmit;
  const std::string out = hooks::message_hook_output(event, text);
  check_output(out);

  // Back to the same data home for the next input.
  std::error_code ec;
  fs::remove(vurnery() / ".session-cache", ec);
  if (!out.empty()) refill_spool();
  if (!util::exists(vurnery() / kPerch / ".has-messages"))
    fuzz::write_sandbox_file(vurnery() / kPerch / ".has-messages", "");
  return 0;
}
