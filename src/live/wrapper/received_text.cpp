/*
 * Reads the text a Psyche turn received to find where a reply goes, who sent it, and a short first
 * line of its body. A text may be wrapped in an EVENT envelope whose body is entity-escaped.
 * first_line strips that envelope and unescapes the body. reply_target and sender_of read the from
 * attribute through parse_event_from_attr.
 */
#include "live/wrapper/received_text.h"

#include "msg/poll_events.h"
#include "util/white_space.h"

namespace vurn::live::wrapper {
namespace {

constexpr std::string_view kEventOpen = "<EVENT ";
constexpr std::string_view kEventClose = "</EVENT>";

// Scanning resumes after each match in the source, so inserted text is never scanned again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0;;) {
    const std::size_t next = text.find(from, at);
    if (next == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, next - at));
    out.append(to);
    at = next + from.size();
  }
}

/// The entities of the envelope escapers back; the ampersand last.
std::string unescape(std::string_view text) {
  // "&amp;lt;" passes the earlier steps untouched and ends as the literal "&lt;"; decoding "&amp;"
  // first would wrongly give "<".
  std::string out = replace_all(text, "&lt;", "<");
  out = replace_all(out, "&gt;", ">");
  out = replace_all(out, "&quot;", "\"");
  return replace_all(out, "&amp;", "&");
}

}  // namespace

std::string reply_target(std::string_view received, std::string_view self_id,
                         std::string_view psyche_id) {
  const std::size_t open = received.find(kEventOpen);
  // Only the first envelope is looked at, and an echo_commune brief goes to the self whatever its
  // from attribute says.
  if (open != std::string_view::npos &&
      received.substr(open).starts_with("<EVENT type=\"echo_commune\"")) {
    return std::string(self_id);
  }
  const auto from = parse_event_from_attr(received);
  // A missing or empty sender, or the Psyche's own perch, falls back to the self, so the Psyche
  // never answers itself.
  if (!from || from->empty() || *from == psyche_id) return std::string(self_id);
  return *from;
}

std::string sender_of(std::string_view received) {
  return parse_event_from_attr(received).value_or("");
}

std::string first_line(std::string_view received, std::size_t max_bytes) {
  std::string_view body = received;
  bool envelope = false;
  if (const std::size_t open = received.find(kEventOpen); open != std::string_view::npos) {
    // Without a '>' after the opening tag, the text is treated as plain.
    const std::size_t start = received.find('>', open);
    if (start != std::string_view::npos) {
      body = received.substr(start + 1);
      // rfind lets the last closing tag end the body.
      if (const std::size_t close = body.rfind(kEventClose); close != std::string_view::npos) {
        body = body.substr(0, close);
      }
      envelope = true;
    }
  }
  // Envelope bodies mark line breaks as "<br>"; with no break, npos keeps the whole body.
  body = body.substr(0, body.find(envelope ? "<br>" : "\n"));
  const std::string text = envelope ? unescape(body) : std::string(body);
  std::string line(util::trim_white_space(text));
  if (line.size() <= max_bytes) return line;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  // The result can exceed max_bytes by the three bytes of the appended marker.
  return line.substr(0, cut) + "\xE2\x80\xA6";
}

}  // namespace vurn::live::wrapper
