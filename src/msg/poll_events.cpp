#include "msg/poll_events.h"

namespace vurn {
namespace {

using common::REPLY_TO_PREFIX;
constexpr std::string_view kPulsePrefix = "PULSE_TRIGGER";
constexpr std::string_view kEventOpen = "<EVENT ";
constexpr std::string_view kEventClose = "</EVENT>";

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

}  // namespace

std::string event_attr_escape(std::string_view text) { return escape(text, false); }

std::string event_body_escape(std::string_view text) { return escape(text, true); }

bool body_skips_event_wrap(std::string_view body) { return body.starts_with(kPulsePrefix); }

bool body_is_typed_event_envelope(std::string_view body) {
  return body.starts_with(kEventOpen) && body.ends_with(kEventClose);
}

std::optional<std::string> parse_event_from_attr(std::string_view text) {
  const size_t open = text.find(kEventOpen);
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

std::string event_line(const common::PayloadParts& received) {
  if (body_skips_event_wrap(received.body) || body_is_typed_event_envelope(received.body)) {
    return one_line(received.body);
  }
  std::string line = "<EVENT type=\"msg\" from=\"";
  line += event_attr_escape(received.reply_to);
  line += "\">";
  line += event_body_escape(received.body);
  line += kEventClose;
  return line;
}

}  // namespace vurn
