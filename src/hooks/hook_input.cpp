/*
 * Reads the hook input from standard input and picks named text members out of one JSON object for
 * the session records. Both parsers share text_members, which bounds nesting first, counts
 * top-level keys while parsing to reject a repeated name, and then reads each member as text or
 * absent.
 */
#include "hooks/hook_input.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/fs.h"
#include "util/json_depth.h"

namespace vurn::hooks {
namespace {

using json = nlohmann::json;

template <std::size_t N>
using Members = std::array<std::optional<std::string>, N>;

/// The named top-level members of one JSON object, in the order named, each
/// a text or absent (missing or null). Nothing when the text is not one
/// object, a named member holds anything else, or a named member occurs twice.
template <std::size_t N>
std::optional<Members<N>> text_members(std::string_view input,
                                       const std::array<std::string_view, N>& names) {
  // Input past the nesting limit is turned away before it is parsed at all.
  if (!util::json_depth_within(input)) return std::nullopt;
  std::array<int, N> seen{};
  bool repeated = false;
  // The parsed object keeps only a repeated name's last value, so duplicates are counted here, on
  // the depth-1 key events of the top-level object.
  const json::parser_callback_t count_keys = [&](int depth, json::parse_event_t event,
                                                 json& parsed) {
    if (event != json::parse_event_t::key || depth != 1) return true;
    const auto& key = parsed.get_ref<const std::string&>();
    for (std::size_t i = 0; i < N; ++i) {
      if (key == names[i] && ++seen[i] > 1) repeated = true;
    }
    return true;
  };
  const json j = json::parse(input, count_keys, /*allow_exceptions=*/false);
  if (repeated || j.is_discarded() || !j.is_object()) return std::nullopt;
  Members<N> out;
  for (std::size_t i = 0; i < N; ++i) {
    const auto it = j.find(names[i]);
    if (it == j.end() || it->is_null()) continue;
    // A number, bool, array or object under a named key makes the whole input unusable, not just
    // that member.
    if (!it->is_string()) return std::nullopt;
    out[i] = it->template get<std::string>();
  }
  return out;
}

}  // namespace

std::string read_hook_input() { return util::read_all(stdin).value_or(std::string()); }

std::optional<std::string> read_hook_input_within(std::size_t cap) {
  auto input = util::read_all(stdin, cap);
  if (input) return *std::move(input);
  // Reads away the rest in 64 KiB chunks until a short read (end of input or an error), keeping
  // none of it.
  char discard[65536];
  while (std::fread(discard, 1, sizeof discard, stdin) == sizeof discard) {
  }
  return std::nullopt;
}

std::optional<SessionInput> parse_session_input(std::string_view input) {
  const auto members = text_members<1>(input, {"session_id"});
  if (!members) return std::nullopt;
  SessionInput out;
  if (const auto& sid = (*members)[0]; sid && !sid->empty()) out.session_id = *sid;
  return out;
}

std::optional<SourceInput> parse_source_input(std::string_view input) {
  const auto members = text_members<2>(input, {"source", "agent_type"});
  if (!members) return std::nullopt;
  return SourceInput{(*members)[0], (*members)[1]};
}

}  // namespace vurn::hooks
