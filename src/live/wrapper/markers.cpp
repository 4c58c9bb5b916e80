/*
 * Scans a Psyche's answer for elements of the form <NAME>content</NAME>, turns each closed one
 * into a Marker, and routes each by its upper-cased name to a delivery from the Psyche. Matching
 * ignores ASCII case by upper-casing the opening name and comparing the closing tag against it
 * character by character.
 */
#include "live/wrapper/markers.h"

#include <cstddef>
#include <set>

#include "live/fault_barrier.h"
#include "live/wrapper/received_text.h"
#include "live/wrapper/wrapper_log_texts.h"
#include "msg/delivery.h"
#include "util/white_space.h"

namespace vurn::live::wrapper {
namespace {

bool is_name_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upper(c);
  return out;
}

/// Where the closing tag of `name` (upper case) starts at or after `from`,
/// matched without regard to case; npos when there is none.
std::size_t find_close(std::string_view text, std::string_view name, std::size_t from) {
  for (std::size_t at = text.find("</", from); at != std::string_view::npos;
       at = text.find("</", at + 1)) {
    const std::size_t start = at + 2;
    // If the '>' after the name would lie at or past the end, every later "</" is even closer to
    // the end, so the search stops.
    if (start + name.size() >= text.size()) return std::string_view::npos;
    bool same = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (upper(text[start + i]) != name[i]) {
        same = false;
        break;
      }
    }
    if (same && text[start + name.size()] == '>') return at;
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<Marker> parse_markers(std::string_view answer) {
  std::vector<Marker> markers;
  // A name with no closing tag after one position has none after any later
  // one: remembered, so a flood of unclosed tags costs one scan per name.
  std::set<std::string> never_closed;
  std::size_t at = 0;
  while ((at = answer.find('<', at)) != std::string_view::npos) {
    std::size_t end = at + 1;
    while (end < answer.size() && is_name_char(answer[end])) ++end;
    // Not an opening tag: no name, the text ends, or something other than '>' follows the name (a
    // space before attributes, or the '/' of a closing tag); the scan resumes one character later.
    if (end == at + 1 || end >= answer.size() || answer[end] != '>') {
      ++at;
      continue;
    }
    const std::string name = upper_text(answer.substr(at + 1, end - at - 1));
    const std::size_t close =
        never_closed.contains(name) ? std::string_view::npos : find_close(answer, name, end + 1);
    if (close == std::string_view::npos) {
      never_closed.insert(name);
      ++at;
      continue;
    }
    const std::string_view content =
        util::trim_white_space(answer.substr(end + 1, close - end - 1));
    // A marker whose trimmed content is empty is dropped, but the scan still skips past its
    // closing tag.
    if (!content.empty()) markers.push_back(Marker{name, std::string(content)});
    // Resumes after the closing tag, which is the name plus three characters; e.g. </REPLY> spans
    // 8. Tags inside the content are therefore never parsed as markers of their own.
    at = close + name.size() + 3;
  }
  return markers;
}

void deliver_markers(const WrapperContext& context, std::string_view received,
                     std::string_view answer) {
  const std::string& self_id = context.self_id();
  const std::string& psyche_id = context.psyche_id();
  for (const Marker& marker : parse_markers(answer)) {
    const std::string chars = std::to_string(marker.content.size()) + " chars";
    if (marker.type == "REPLY") {
      const std::string target = reply_target(received, self_id, psyche_id);
      context.log(logtext::marker_reply(target) + chars);
      fault_barrier([&] { (void)deliver_body(target, psyche_id, marker.content); });
    } else if (marker.type == "NOTIFY") {
      context.log(logtext::marker_notify(self_id) + chars);
      fault_barrier([&] { (void)deliver_body(self_id, psyche_id, marker.content); });
    } else {
      context.log(logtext::MARKER_UNKNOWN + marker.type);
    }
  }
}

}  // namespace vurn::live::wrapper
