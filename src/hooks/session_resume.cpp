/*
 * Builds the texts a session reads on start, resume, "/clear" or "/compact", and writes them to
 * standard output. active_perch_context walks a perch listing and keeps only perches in service
 * that belong to the calling Claude Code process. For each one, perch_blocks bumps a live perch's
 * agent-id history and then appends the active-perch block. After that come the stored Psyche
 * context and, when the recorded listener pid is not alive, the orphan warning. Stored context
 * loses its trailing Unicode white space, which is found by decoding UTF-8 backwards one code
 * point at a time.
 */
#include "hooks/session_resume.h"

#include <cstdint>
#include <filesystem>

#include <fmt/format.h>

#include "live/context_store.h"
#include "store/agent_ids.h"
#include "store/perches.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process_tree.h"
#include "util/utf8.h"

namespace vurn::hooks {
namespace {

namespace fs = std::filesystem;

// The code point that ends `text` (valid UTF-8, not empty) and where it starts.
std::pair<char32_t, std::size_t> last_code_point(std::string_view text) {
  // Steps back over continuation bytes (10xxxxxx) to the lead byte, and the byte count from there
  // picks the lead-byte mask. For "a\xC2\xA0": at = 1 and length = 2, so cp = ((0xC2 & 0x1F) << 6)
  // | (0xA0 & 0x3F) = 0x80 | 0x20 = 0xA0.
  std::size_t at = text.size() - 1;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = text.size() - at;
  // A length of four takes the last mask; this relies on the input being valid UTF-8, so no
  // sequence runs longer.
  char32_t cp = length == 1   ? lead
                : length == 2 ? lead & 0x1F
                : length == 3 ? lead & 0x0F
                              : lead & 0x07;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  }
  return {cp, at};
}

// The characters with Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `text` (valid UTF-8) without the white space at its end.
std::string_view trim_end_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto [cp, at] = last_code_point(text);
    if (!is_white_space(cp)) break;
    // Cutting at the lead byte keeps the remainder valid UTF-8 for the next pass. For example,
    // "done\n \xE3\x80\x80" loses U+3000, the blank and the line feed, leaving "done"; an
    // all-white-space payload ends up empty.
    text = text.substr(0, at);
  }
  return text;
}

// The block or blocks one perch of the calling session gets.
std::string perch_blocks(const std::string& id, bool live) {
  std::string out;
  // The bump runs only for live perches and before any text is built; a listener-form perch gets
  // the active block alone.
  if (live) common::bump(id, common::BumpKind::ReAttach);
  out += active_perch_block(id, live);
  if (!live) return out;
  // Stored context is added only when the download yields a payload.
  if (const auto payload = live::download_payload_for_injection(id)) {
    out += stored_context_block(id, *payload);
  }
  // perch_pid_alive rereads the record from disk rather than using the listing's copy.
  if (!perch_pid_alive(id)) out += orphan_warning_block(id);
  return out;
}

}  // namespace

// Each {0} repeats the single id argument at every place it appears.
std::string active_perch_block(std::string_view id, bool live) {
  if (!live) {
    return fmt::format(
        "<vurn-active-perch id=\"{0}\" live=\"false\">\n"
        "You have an active vurn listener running as \"{0}\".\n"
        "\n"
        "Key commands:\n"
        "- Messages arrive via Monitor stream EVENT envelope (primary) or as <vurn_messages> XML "
        "(PreToolUse hook). Bash + --once fallback also supported. Process and reply with $VURN "
        "reply.\n"
        "- Send messages: $VURN deliver <target> {0} or $VURN send <target> {0}\n"
        "- List active agents: $VURN list\n"
        "- Stop listening: /vorq:listen-stop {0}\n"
        "\n"
        "DO NOT run /vorq:listen -- your listener is already active.\n"
        "</vurn-active-perch>\n",
        id);
  }
  return fmt::format(
      "<vurn-active-perch id=\"{0}\" live=\"true\">\n"
      "You have an active live agent session running as \"{0}\".\n"
      "\n"
      "You are Self. Your Psyche ({0}-psyche) monitors you in the background.\n"
      "\n"
      "Key commands:\n"
      "- Send context updates: $LIVE commune {0} <message>\n"
      "- Messages arrive via Monitor stream EVENT envelope (primary) or as <vurn_messages> XML "
      "(PreToolUse hook). Bash + --once fallback also supported. Process and reply with $VURN "
      "reply.\n"
      "- Send messages: $VURN deliver <target> {0} or $VURN send <target> {0}\n"
      "- Schedule reminders: $VURN new-alarm {0} <time> -- <message>\n"
      "- Save context: $LIVE context-save {0} <summary>\n"
      "- Stop session: /vorq:live-stop {0}\n"
      "\n"
      "Stay-idle pattern: When no messages are pending, do NOT poll again immediately.\n"
      "Wait for user input or a background task to complete.\n"
      "\n"
      "DO NOT run /vorq:live or /vorq:listen -- your session is already active.\n"
      "</vurn-active-perch>\n",
      id);
}

std::string stored_context_block(std::string_view id, std::string_view payload) {
  // No line feed goes between payload and closing tag. For id "x" and payload "hi \n" the block is
  // "<psyche-context id=\"x\">\nhi</psyche-context>\n".
  return fmt::format("<psyche-context id=\"{}\">\n{}</psyche-context>\n", id,
                     trim_end_white_space(payload));
}

std::string orphan_warning_block(std::string_view id) {
  return fmt::format(
      "<vurn_orphan_warning id=\"{0}\">\n"
      "Your live perch exists but has no active poll listener. Messages will be queued but not "
      "delivered until you re-poll.\n"
      "\n"
      "To resume listening (primary): run this via the Monitor tool with persistent: true and "
      "description [INCOMING VURN]:\n"
      "$VURN poll {0} listen --live\n"
      "Fallback (Bash): append --once and run with run_in_background: true; re-register after "
      "each message.\n"
      "\n"
      "Or revive the full live session (restarts Psyche too):\n"
      "$LIVE revive {0}\n"
      "</vurn_orphan_warning>\n",
      id);
}

bool perch_pid_alive(std::string_view id) {
  // Ids that are not one path component are refused before any path is built; a missing directory,
  // an unreadable pid or a process that has ended also give false.
  if (!common::is_perch_id_component(id)) return false;
  const auto dir = common::perch_dir(id);
  if (!dir) return false;
  const auto pid = common::get_pid_from_info(*dir);
  return pid && util::is_process_alive(*pid);
}

std::string active_perch_context(std::optional<std::uint32_t> caller) {
  return active_perch_context(caller, common::list_perches());
}

std::string active_perch_context(std::optional<std::uint32_t> caller,
                                 const common::PerchListing& perches) {
  std::string out;
  for (const common::ListedPerch& p : perches.perches) {
    // A perch without a name or without a parsed record yields no block.
    if (!p.name || !p.info) continue;
    const std::string& id = *p.name;
    const common::InfoJson& info = *p.info;
    using common::PerchState;
    if (info.state == PerchState::Psyche || info.state == PerchState::Spine ||
        info.state == PerchState::Touch)
      continue;
    if (common::is_worker_perch(id)) continue;
    // Out of service (stopped, signed off, cleaned up): no listener is active,
    // whatever its record still says.
    if (!p.ready) continue;
    // The caller test applies only when both pids are known; if either is unknown, the perch
    // passes.
    if (caller && info.parent_pid && *caller != *info.parent_pid) continue;
    // A numeric pid whose process has ended drops the perch here, with neither block nor warning;
    // a pid stored as text skips this test and the perch is kept.
    if (const auto pid = info.pid.as_number(); pid && !util::is_process_alive(*pid)) continue;
    // Live state selects the live form with its extra blocks; every other state that passed the
    // filters gets the listener form.
    out += perch_blocks(id, info.state == PerchState::Live);
  }
  return out;
}

void inject_active_perch_context() {
  (void)util::write_stream(stdout, active_perch_context(util::get_parent_pid()));
}

std::string reorientation_text(std::string_view id, bool is_live) {
  if (!is_live) {
    return fmt::format(
        "<velmora-reorientation id=\"{0}\" live=\"false\">\n"
        "The conversation was just cleared or compacted. This session still owns the vurn "
        "perch \"{0}\"; its messages keep arriving there.\n"
        "\n"
        "- Messages arrive via Monitor stream EVENT envelope or as <vurn_messages> XML "
        "(PreToolUse hook). Reply with $VURN reply.\n"
        "- If no Monitor stream of it is running any more, restart it with: $VURN poll {0} "
        "listen\n"
        "- Send messages: $VURN send <target> {0}\n"
        "- List active agents: $VURN list\n"
        "- Stop listening: /vorq:listen-stop {0}\n"
        "\n"
        "DO NOT run /vorq:listen -- the perch \"{0}\" is still yours.\n"
        "</velmora-reorientation>\n",
        id);
  }
  // Unlike perch_blocks, the live form here neither bumps the agent-id history nor checks for an
  // orphaned listener; only the stored context is appended.
  std::string out = fmt::format(
      "<velmora-reorientation id=\"{0}\" live=\"true\">\n"
      "The conversation was just cleared or compacted. You are still Self of the live agent "
      "session \"{0}\"; your Psyche ({0}-psyche) keeps running in the background.\n"
      "\n"
      "Your Psyche is asked to brief you on the session that just ended. Its summary arrives as "
      "an echo_commune EVENT envelope: read it before you pick the work up again.\n"
      "\n"
      "- Send context updates: $LIVE commune {0} <message>\n"
      "- If no Monitor stream of your perch is running any more, restart it with: $VURN poll {0} "
      "listen --live\n"
      "- Send messages: $VURN send <target> {0}\n"
      "- Save context: $LIVE context-save {0} <summary>\n"
      "- Stop session: /vorq:live-stop {0}\n"
      "\n"
      "DO NOT run /vorq:live or /vorq:listen -- your session is still active.\n"
      "</velmora-reorientation>\n",
      id);
  if (const auto payload = live::download_payload_for_injection(id)) {
    out += stored_context_block(id, *payload);
  }
  return out;
}

void inject_reorientation(std::string_view id, bool is_live) {
  (void)util::write_stream(stdout, reorientation_text(id, is_live));
}

// The input is ignored, and the perches are listed afresh through inject_active_perch_context.
void run_with_input(std::string_view /*input*/) { inject_active_perch_context(); }

// Uses the caller's listing, so readiness and records are as that listing saw them.
void run_with_input(std::string_view /*input*/, const common::PerchListing& perches) {
  (void)util::write_stream(stdout, active_perch_context(util::get_parent_pid(), perches));
}

}  // namespace vurn::hooks
