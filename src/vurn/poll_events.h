#pragma once
/// The pieces of the `poll` event stream: how a received text becomes one
/// printed line, the escapers shared with other envelope writers, the loop
/// deadline and the hand-off helpers. Nothing here does I/O apart from
/// reading the environment in `is_handoff_child`.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vurn {

/// Exit status of a `poll` that leaves a pending hand-off to its wrapper.
inline constexpr int HANDOFF_DEFER_EXIT_CODE = 2;
/// Default of `--timeout`: the cap of each listener readiness wait.
inline constexpr std::uint64_t DEFAULT_ACCEPT_TIMEOUT_MS = 500;

/// "&", "<", ">" and the double quote as entities (the ampersand first).
std::string event_attr_escape(std::string_view text);
/// As `event_attr_escape`, then every line feed becomes "<br>".
std::string event_body_escape(std::string_view text);

/// The body begins with "PULSE_TRIGGER" (exact case): printed unwrapped.
bool body_skips_event_wrap(std::string_view body);
/// The body begins with "<EVENT " and ends with "</EVENT>": already an
/// envelope, printed unchanged.
bool body_is_typed_event_envelope(std::string_view body);

/// The unescaped `from` value of the first "<EVENT " in `text`; nothing when
/// there is no such element, no `from="` after it, the value is unterminated
/// or it is empty. Unescapes "&lt;", "&gt;", "&quot;" and "&amp;" last.
std::optional<std::string> parse_event_from_attr(std::string_view text);

/// A received text split into its sender (empty when anonymous) and body.
struct ReceivedText {
  std::string sender;
  std::string body;
  bool operator==(const ReceivedText&) const = default;
};

/// Splits a text drained from the spool, which carries no trailing line
/// feed: a text beginning with "__REPLY_TO__:" names its sender up to the
/// first line feed and the body is the rest; any other text is an anonymous
/// body. A "__REPLY_TO__:" text without a line feed has no sender line and
/// is kept whole as the body.
ReceivedText split_drained_text(std::string_view text);

/// Splits a frame payload from the listener. Every payload ends with one
/// line feed added by its sender, which is not part of the body: it is
/// removed (when present) and the rest is split like a drained text.
ReceivedText split_frame_payload(std::string_view payload);

/// The printed line of one delivery, without its terminating line feed: a
/// pulse body or a typed envelope as received but for its line breaks
/// (line feed, carriage return and line feed, lone carriage return), each
/// written "<br>"; otherwise the message envelope
/// `<EVENT type="msg" from="...">...</EVENT>` with sender and body escaped.
/// Either way one delivery is one line. The caller appends "\n" and flushes
/// at once.
std::string event_line(const ReceivedText& received);

/// The instant a loop iteration waits until: now plus `base_wait_ms`, or the
/// whole second of `next_pulse_epoch` when that comes sooner (a past epoch
/// means now). Saturates instead of overflowing.
std::chrono::steady_clock::time_point compute_loop_deadline(
    std::uint64_t base_wait_ms, std::optional<std::int64_t> next_pulse_epoch);

/// True when VURN_HANDOFF_CHILD is set, whatever its value (the empty text
/// and a value that is not valid Unicode included). Read on every call.
bool is_handoff_child();

/// Arguments for the newer `poll` that takes perch `id` over: "poll", the
/// id, "listen", then "--psyche" when `psyche`, else "--live" when `live`.
std::vector<std::string> handoff_argv(std::string_view id, bool live, bool psyche);

}  // namespace vurn
