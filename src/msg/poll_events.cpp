#include "msg/poll_events.h"

#include <algorithm>
#include <limits>

#include "msg/protocol.h"
#include "store/time.h"
#include "util/clock.h"
#include "util/env.h"

namespace vurn {
namespace {

using common::REPLY_TO_PREFIX;
constexpr std::string_view PULSE_PREFIX = "PULSE_TRIGGER";
constexpr std::string_view EVENT_OPEN = "<EVENT ";
constexpr std::string_view EVENT_CLOSE = "</EVENT>";
// Set by a handing-over `poll` on the newer one it starts.
constexpr const char* HANDOFF_CHILD_VAR = "VURN_HANDOFF_CHILD";

// One pass over the text is the same as replacing entity by entity with the
// ampersand first: no later replacement can be escaped again.
std::string escape(std::string_view text, bool line_feeds) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\n':
        if (line_feeds) {
          out += "<br>";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, char to) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0;;) {
    const size_t hit = text.find(from, at);
    out += text.substr(at, hit - at);
    if (hit == std::string_view::npos) return out;
    out += to;
    at = hit + from.size();
  }
}

// A body printed unchanged still makes exactly one line: each line break
// (a line feed, a carriage return and line feed, or a lone carriage return)
// becomes "<br>", as the body escaper writes a line feed. Every other byte
// stays as received.
std::string one_line(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\r') {
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
      out += "<br>";
    } else if (c == '\n') {
      out += "<br>";
    } else {
      out += c;
    }
  }
  return out;
}

using Clock = std::chrono::steady_clock;

// `now` plus `ms`, or the clock's last instant when that would overflow.
Clock::time_point add_ms(Clock::time_point now, std::uint64_t ms) {
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
  if (room <= 0 || ms >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace

std::string event_attr_escape(std::string_view text) { return escape(text, false); }

std::string event_body_escape(std::string_view text) { return escape(text, true); }

bool body_skips_event_wrap(std::string_view body) { return body.starts_with(PULSE_PREFIX); }

bool body_is_typed_event_envelope(std::string_view body) {
  return body.starts_with(EVENT_OPEN) && body.ends_with(EVENT_CLOSE);
}

std::optional<std::string> parse_event_from_attr(std::string_view text) {
  const size_t open = text.find(EVENT_OPEN);
  if (open == std::string_view::npos) return std::nullopt;
  constexpr std::string_view attr = "from=\"";
  const size_t from = text.find(attr, open);
  if (from == std::string_view::npos) return std::nullopt;
  const size_t start = from + attr.size();
  const size_t end = text.find('"', start);
  if (end == std::string_view::npos || end == start) return std::nullopt;
  // The ampersand goes last, so "&amp;lt;" comes back as "&lt;".
  std::string value = replace_all(text.substr(start, end - start), "&lt;", '<');
  value = replace_all(value, "&gt;", '>');
  value = replace_all(value, "&quot;", '"');
  return replace_all(value, "&amp;", '&');
}

ReceivedText split_drained_text(std::string_view text) {
  if (text.starts_with(REPLY_TO_PREFIX)) {
    const size_t lf = text.find('\n', REPLY_TO_PREFIX.size());
    if (lf != std::string_view::npos) {
      return {std::string(text.substr(REPLY_TO_PREFIX.size(), lf - REPLY_TO_PREFIX.size())),
              std::string(text.substr(lf + 1))};
    }
  }
  return {std::string(), std::string(text)};
}

ReceivedText split_frame_payload(std::string_view payload) {
  if (payload.ends_with('\n')) payload.remove_suffix(1);
  return split_drained_text(payload);
}

std::string event_line(const ReceivedText& received) {
  if (body_skips_event_wrap(received.body) || body_is_typed_event_envelope(received.body)) {
    return one_line(received.body);
  }
  std::string line = "<EVENT type=\"msg\" from=\"";
  line += event_attr_escape(received.sender);
  line += "\">";
  line += event_body_escape(received.body);
  line += EVENT_CLOSE;
  return line;
}

Clock::time_point compute_loop_deadline(std::uint64_t base_wait_ms,
                                        std::optional<std::int64_t> next_pulse_epoch) {
  const Clock::time_point now = Clock::now();
  const Clock::time_point base = add_ms(now, base_wait_ms);
  if (!next_pulse_epoch) return base;
  const std::int64_t now_epoch = util::now_secs();
  // Compared first so that a far-past epoch cannot overflow the difference.
  const std::int64_t secs = *next_pulse_epoch <= now_epoch ? 0 : *next_pulse_epoch - now_epoch;
  constexpr std::uint64_t max_secs = std::numeric_limits<std::uint64_t>::max() / 1000;
  const Clock::time_point pulse =
      add_ms(now, std::min(static_cast<std::uint64_t>(secs), max_secs) * 1000);
  return pulse < base ? pulse : base;
}

bool is_handoff_child() { return util::env_present(HANDOFF_CHILD_VAR); }

std::vector<std::string> handoff_argv(std::string_view id, bool live, bool psyche) {
  std::vector<std::string> argv{"poll", std::string(id), "listen"};
  if (psyche) {
    argv.emplace_back("--psyche");
  } else if (live) {
    argv.emplace_back("--live");
  }
  return argv;
}

}  // namespace vurn
