/*
 * Tests how text given on the command line is checked. parse_decimal accepts only plain ASCII
 * digits, with any number of leading zeros, up to a maximum the caller passes in. value_problem
 * takes a text and a ValueType and returns nullopt when the text is acceptable, or else a readable
 * reason.
 */
#include "cli/values.h"

#include <gtest/gtest.h>

#include <limits>

namespace vurn::cli {
namespace {

// Each limit is tested at max and max + 1. The long leading-zero case shows that zeros do not
// count toward overflow, so no digit-count cap may reject it. Signs, spaces, separators, hex,
// exponents and non-ASCII digits must all fail.
TEST(ParseDecimal, DigitsWithinTheLimitOnly) {
  constexpr auto u64 = std::numeric_limits<std::uint64_t>::max();
  // This is stored as uint64_t so that the single max field of Case holds both limits.
  constexpr std::uint64_t u32 = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", u64, 0},
      {"007", u64, 7},
      {"18446744073709551615", u64, u64},
      {"18446744073709551616", u64, std::nullopt},
      {"99999999999999999999", u64, std::nullopt},
      {"000000000000000000000000018446744073709551615", u64, u64},
      {"4294967295", u32, u32},
      {"4294967296", u32, std::nullopt},
      {"", u64, std::nullopt},
      {"+1", u64, std::nullopt},
      {"-0", u64, std::nullopt},
      {" 1", u64, std::nullopt},
      {"1 ", u64, std::nullopt},
      {"1_000", u64, std::nullopt},
      {"0x10", u64, std::nullopt},
      {"1e3", u64, std::nullopt},
      {"\xd9\xa3", u64, std::nullopt},  // ARABIC-INDIC DIGIT THREE
  };
  // Streaming c.text names the failing input in the test output.
  for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text, c.max), c.want) << c.text;
}

// The out-of-range reason spells out the type's maximum in decimal. Text must be valid UTF-8.
TEST(ValueProblem, SaysWhatIsWrong) {
  EXPECT_EQ(value_problem("12", ValueType::U64), std::nullopt);
  EXPECT_EQ(value_problem("x1", ValueType::U64), "not a decimal number");
  EXPECT_EQ(value_problem("4294967296", ValueType::U32), "out of range (0 to 4294967295)");
  EXPECT_EQ(value_problem("18446744073709551616", ValueType::U64),
            "out of range (0 to 18446744073709551615)");
  EXPECT_EQ(value_problem("caf\xc3\xa9", ValueType::Text), std::nullopt);
  EXPECT_EQ(value_problem("caf\xff", ValueType::Text), "not valid UTF-8");
  // FilePath skips the UTF-8 check, so the same invalid byte that Text rejects passes here.
  EXPECT_EQ(value_problem("caf\xff", ValueType::FilePath), std::nullopt);
}

}  // namespace
}  // namespace vurn::cli
