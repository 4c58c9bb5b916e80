#pragma once
/// The excerpt's line rule as it was before the one-pass scanner: the
/// nesting check, nlohmann's tree of the line and lookups in it. The tests
/// and the fuzz target hold the scanner to it.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "echo/excerpt.h"
#include "store/time.h"
#include "util/json_depth.h"
#include "util/utf8.h"

namespace vurn::echo::reference {

using json = nlohmann::ordered_json;

/// The value at "/message/content", or nothing when the pointer names none.
inline const json* message_content(const json& line) {
  const auto message = line.find("message");
  if (message == line.end() || !message->is_object()) return nullptr;
  const auto content = message->find("content");
  return content == message->end() ? nullptr : &*content;
}

/// Some element of `blocks` is an object whose `type` is one of `names`.
inline bool has_block(const json& blocks, std::initializer_list<std::string_view> names) {
  for (const json& block : blocks) {
    if (!block.is_object()) continue;
    const auto type = block.find("type");
    if (type == block.end() || !type->is_string()) continue;
    const auto& name = type->get_ref<const std::string&>();
    for (const std::string_view wanted : names) {
      if (name == wanted) return true;
    }
  }
  return false;
}

inline bool keep_line(std::string_view line, std::int64_t cutoff) {
  if (line.empty() || !util::json_depth_within(line)) return false;
  const json j = json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;

  const auto stamp = j.find("timestamp");
  if (stamp == j.end() || !stamp->is_string()) return false;
  const auto seconds = common::parse_rfc3339(stamp->get_ref<const std::string&>());
  if (!seconds || *seconds <= cutoff) return false;

  const auto type_it = j.find("type");
  const std::string type =
      type_it != j.end() && type_it->is_string() ? type_it->get<std::string>() : std::string();
  const json* content = message_content(j);
  if (type == "user") {
    if (content == nullptr) return false;
    if (content->is_string() || content->is_object()) return true;
    if (content->is_array()) return !has_block(*content, {"tool_result"});
    return false;
  }
  if (type == "assistant") {
    return content != nullptr && content->is_array() && has_block(*content, {"text", "thinking"});
  }
  return false;
}

/// What the copy made of a line: one that is not UTF-8 was counted before
/// any parse.
inline LineVerdict judge_line(std::string_view line, std::int64_t cutoff) {
  if (!util::valid_utf8(line)) return LineVerdict::unreadable;
  return keep_line(line, cutoff) ? LineVerdict::kept : LineVerdict::dropped;
}

}  // namespace vurn::echo::reference
