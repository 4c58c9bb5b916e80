#pragma once
/// The event lines of the `poll` stream: how a received text becomes one
/// printed line, and the escapers shared with other envelope writers.
#include <optional>
#include <string>
#include <string_view>

#include "msg/protocol.h"

namespace vurn {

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

/// The printed line of one delivery, without its terminating line feed: a
/// pulse body or a typed envelope as received but for its line breaks
/// (line feed, carriage return and line feed, lone carriage return), each
/// written "<br>"; otherwise the message envelope
/// `<EVENT type="msg" from="...">...</EVENT>` with sender and body escaped.
/// Either way one delivery is one line. The caller appends "\n" and flushes
/// at once.
std::string event_line(const common::PayloadParts& received);

}  // namespace vurn
