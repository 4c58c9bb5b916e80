/*
 * Recognises the control message that asks for an immediate echo-commune run, parses its fields
 * and hands it to the wrapper's dispatcher. handle_fire_echo_commune_arm tests for the prefix,
 * logs receipt and calls parse_fire_echo_commune_now. Only a message whose three keys all pass
 * their checks reaches dispatch_force; any other text is left for ordinary message handling.
 */
#include "live/wrapper/echo_control.h"

#include <fmt/format.h>

#include <vector>

#include "live/wrapper/uuid_shape.h"
#include "live/wrapper/wrapper_log_texts.h"
#include "util/ascii_case.h"

namespace vurn::live::wrapper {

namespace {

// The six characters isspace accepts in the C locale, tested without depending on the current
// locale.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The pieces are views into text and stay valid only while it does; leading, trailing or repeated
// blanks give no empty pieces.
std::vector<std::string_view> split_on_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) pieces.push_back(text.substr(start, i - start));
  }
  return pieces;
}

constexpr std::string_view kToken = "fire_echo_commune_now";

}  // namespace

std::ostream& operator<<(std::ostream& os, const FireEchoCommuneNow& message) {
  return os << "FireEchoCommuneNow{prior_session=" << message.prior_session
            << " forward_to_self=" << (message.forward_to_self ? "true" : "false")
            << " source=" << message.source << "}";
}

std::optional<FireEchoCommuneNow> parse_fire_echo_commune_now(std::string_view text) {
  // Only the search is case-insensitive; the payload is cut from the original text, so values keep
  // their letter case.
  const std::size_t at = util::ascii_lower(text).find(kToken);
  if (at == std::string::npos) return std::nullopt;
  std::string_view payload = text.substr(at + kToken.size());
  // Everything from the first '<' on is dropped, so text after a tag opening, such as closing
  // markup, is never read as keys.
  if (const std::size_t lt = payload.find('<'); lt != std::string_view::npos) {
    payload = payload.substr(0, lt);
  }

  std::optional<std::string> prior;
  std::optional<bool> forward;
  std::optional<std::string> source;
  for (const std::string_view piece : split_on_space(payload)) {
    const std::size_t eq = piece.find('=');
    // Pieces without '=' are skipped; only the first '=' splits key from value.
    if (eq == std::string_view::npos) continue;
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value = piece.substr(eq + 1);
    if (key == "prior_session") {
      // One malformed value rejects the whole message, not just that key.
      if (!is_uuid_shape(value)) return std::nullopt;
      prior = std::string(value);
    } else if (key == "forward_to_self") {
      if (value == "true") {
        forward = true;
      } else if (value == "false") {
        forward = false;
      } else {
        return std::nullopt;
      }
    } else if (key == "source") {
      if (value != "clear" && value != "compact") return std::nullopt;
      source = std::string(value);
    }
  }
  // All three keys are required; for example, a message with no source= yields nothing.
  if (!prior || !forward || !source) return std::nullopt;
  return FireEchoCommuneNow{std::move(*prior), *forward, std::move(*source)};
}

bool handle_fire_echo_commune_arm(FireDispatcher& dispatcher, std::string_view text) {
  // This checks for the full prefix, while the parser searches only for the bare token, so text
  // with the token but no prior_session= right after it is never parsed here.
  if (util::ascii_lower(text).find(util::ascii_lower(FIRE_ECHO_COMMUNE_NOW_PREFIX)) ==
      std::string::npos) {
    return false;
  }
  dispatcher.log_line(logtext::FIRE_RECEIVED);
  const auto message = parse_fire_echo_commune_now(text);
  if (!message) {
    // Only the length is logged, not the body.
    dispatcher.log_line(
        fmt::format("[FIRE-EC] payload parse failed (body_len={}); falling through to MSG dispatch",
                    text.size()));
    // False hands the text back to ordinary message handling, so a malformed control message is
    // still processed.
    return false;
  }
  dispatcher.log_line(fmt::format(
      "[FIRE-EC] dispatching: prior_session={} forward_to_self={} source={}",
      message->prior_session, message->forward_to_self ? "true" : "false", message->source));
  dispatcher.dispatch_force(message->prior_session, message->forward_to_self, message->source);
  return true;
}

}  // namespace vurn::live::wrapper
