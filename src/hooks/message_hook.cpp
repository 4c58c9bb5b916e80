#include "hooks/message_hook.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "msg/poll_events.h"
#include "msg/spool.h"
#include "store/session_lookup.h"
#include "store/vurnery.h"
#include "util/fs.h"
#include "util/json_depth.h"
#include "util/path.h"

namespace vurn::hooks {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The session id of a hook input; nothing when it is absent, not a text or empty.
std::optional<std::string> session_id_of(const json& input) {
  const auto it = input.find("session_id");
  if (it == input.end() || !it->is_string()) return std::nullopt;
  std::string sid = it->get<std::string>();
  if (sid.empty()) return std::nullopt;
  return sid;
}

// A tool call of a subagent carries its `agent_id` beside the main session's
// `session_id`. What a subagent is handed reaches only its own context and
// never the main agent's, so its hooks leave the spool to the main agent's
// next one.
bool names_subagent(const json& input) {
  const auto it = input.find("agent_id");
  return it != input.end() && !it->is_null();
}

std::optional<json> parse_object(std::string_view input) {
  if (!util::json_depth_within(input)) return std::nullopt;
  json j = json::parse(input, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::string hook_json(MessageHookEvent event, const std::vector<common::ClaimedRow>& rows) {
  std::vector<std::string> texts;
  texts.reserve(rows.size());
  for (const common::ClaimedRow& row : rows) texts.push_back(row.text);
  json out = json::object();
  out["hookSpecificOutput"] = {{"hookEventName", std::string(hook_event_name(event))},
                               {"additionalContext", vurn_messages_block(texts)}};
  // Bodies are stored as they came; a byte that is not UTF-8 becomes U+FFFD
  // instead of failing the whole delivery.
  return out.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

void answer(MessageHookEvent event, std::string_view input, const HookWriter& write) {
  const auto vurnery = common::existing_vurnery_dir();
  if (!vurnery) return;

  const auto parsed = parse_object(input);
  if (!parsed || names_subagent(*parsed)) return;
  // Only this session's own perch is looked at: found through the session
  // cache, so the other perches cost nothing, however many there are and
  // whatever waits for them; a session without a perch finds that out by a
  // listing only every few seconds.
  const auto sid = session_id_of(*parsed);
  const auto perch =
      sid ? common::find_perch_by_session_or_recent_miss(*sid) : common::find_perch_by_parent_pid();
  if (!perch || !common::is_perch_id_component(*perch)) return;

  const fs::path flag = common::has_messages_path(*vurnery / util::u8path(*perch));
  if (!util::exists(flag)) return;
  // The flag goes before the drain: a message spooled while the drain runs
  // raises it again, and the next hook picks that message up.
  std::error_code ec;
  fs::remove(flag, ec);
  // The rows are claimed, written out, and put back when the write fails
  // (a closed or full standard output): see `hand_out`.
  bool raise_again = true;
  try {
    const auto handed = common::hand_out(
        *perch, *vurnery, {.include_deferred = true},
        [&](const std::vector<common::ClaimedRow>& rows) { return write(hook_json(event, rows)); });
    raise_again = !handed || handed->show_failed();
    if (handed && handed->stranded > 0) {
      // Rare (the spool stayed locked past every retry), but not to pass in silence.
      const std::string line = "[vurn] " + std::to_string(handed->stranded) +
                               " spooled message(s) for " + *perch +
                               " could not be shown nor put back\n";
      (void)util::write_stream(stderr, line);
    }
  } catch (...) {
    // Whatever is still waiting must not go unseen.
    (void)util::touch_file(flag);
    throw;
  }
  if (raise_again) (void)util::touch_file(flag);
}

}  // namespace

std::string_view hook_event_name(MessageHookEvent event) {
  return event == MessageHookEvent::PreToolUse ? "PreToolUse" : "UserPromptSubmit";
}

std::string vurn_messages_block(const std::vector<std::string>& drained) {
  std::string block = "<vurn_messages>\n";
  for (const std::string& text : drained) {
    block += event_line(common::split_sender_line(text));
    block += '\n';
  }
  block += "</vurn_messages>";
  return block;
}

void answer_message_hook(MessageHookEvent event, std::string_view input, const HookWriter& write) {
  try {
    answer(event, input, write);
  } catch (...) {
    // A hook never fails its session.
  }
}

std::string message_hook_output(MessageHookEvent event, std::string_view input) {
  std::string out;
  answer_message_hook(event, input, [&](std::string_view text) {
    out = text;
    return true;
  });
  return out;
}

bool is_hook_input(std::string_view input) {
  try {
    return parse_object(input).has_value();
  } catch (...) {
    return false;
  }
}

}  // namespace vurn::hooks
