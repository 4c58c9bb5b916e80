#include "util/json_depth.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace vurn::util {
namespace {

std::string nested(std::size_t levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t max;
    bool within;
  } cases[] = {
      {"", 0, true},
      {"42", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {R"({"a":[{"b":[]}]})", 4, true},
      {R"({"a":[{"b":[]}]})", 3, false},
      {"[[]][[]]", 2, true},  // siblings do not add up
      {R"(["[[[[", "{{{{"])", 1, true},
      {R"(["\"[[[["])", 1, true},     // an escaped quote does not end the string
      {R"(["\\", [[]]])", 2, false},  // an escaped backslash does end it
      {R"(["\\"])", 1, true},
      {"]]]][[[", 2, false},              // stray closers never lower the count below zero
      {"[\"unterminated [[[[", 1, true},  // the parser refuses this before nesting
  };
  for (const Case& c : cases) EXPECT_EQ(json_depth_within(c.text, c.max), c.within) << c.text;
}

TEST(JsonDepth, TheLimitIsSixtyFourLevels) {
  EXPECT_TRUE(json_depth_within(nested(MAX_JSON_DEPTH)));
  EXPECT_FALSE(json_depth_within(nested(MAX_JSON_DEPTH + 1)));
  EXPECT_FALSE(json_depth_within(nested(50000, '{', '}')));
  std::string objects;
  for (std::size_t i = 0; i < MAX_JSON_DEPTH; ++i) objects += R"({"k":)";
  objects += "1" + std::string(MAX_JSON_DEPTH, '}');
  EXPECT_TRUE(json_depth_within(objects));
  EXPECT_FALSE(json_depth_within(R"({"k":)" + objects + "}"));
}

TEST(JsonDepth, NoTextThatPassesTakesTheParserDeeper) {
  // The parser reports how deep it went through its callback; whatever the
  // text, valid or not, it never goes past what the scan allowed.
  const std::string texts[] = {
      R"({"a":[1,{"b":"]]]"}],"c":{"d":[[[]]]}})",
      R"(["\"", [["x"]], {"y":"\\"}, [[[[]]]]])",
      R"([1,2,[3,[4,[5 garbage]]]])",
      "[[[[[[[[",
      R"({"k":"\u005b\u005b", "l":[[{}]]})",
  };
  for (const std::string& text : texts) {
    for (std::size_t max = 0; max < 8; ++max) {
      if (!json_depth_within(text, max)) continue;
      std::size_t deepest = 0;
      const auto parsed = nlohmann::json::parse(
          text,
          [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
            if (event == nlohmann::json::parse_event_t::object_start ||
                event == nlohmann::json::parse_event_t::array_start) {
              deepest = std::max(deepest, static_cast<std::size_t>(depth) + 1);
            }
            return true;
          },
          false);
      EXPECT_TRUE(parsed.is_discarded() || parsed.is_structured()) << text;
      EXPECT_LE(deepest, max) << text;
    }
  }
}

}  // namespace
}  // namespace vurn::util
