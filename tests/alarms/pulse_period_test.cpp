/*
 * Tests select_pulse_period, which spends a one-off override and then falls back to the base
 * period. Also tests the passive-context block, which lists the self alarms still to come along
 * with the pulse file's path.
 */
#include "alarms/pulse_period.h"

#include <gtest/gtest.h>

#include "store/time.h"
#include "store/vurnery.h"
#include "support/test_env.h"
#include "util/clock.h"
#include "util/fs.h"
#include "util/path.h"

namespace vurn::alarms {
namespace {

TEST(SelectPulsePeriod, TheOverrideServesOnce) {
  // The call that uses the override clears it, so only the first call gets 120.
  std::optional<std::uint64_t> override_secs = 120;
  EXPECT_EQ(select_pulse_period(1200, override_secs), 120u);
  EXPECT_FALSE(override_secs);
  EXPECT_EQ(select_pulse_period(1200, override_secs), 1200u);
  EXPECT_EQ(select_pulse_period(1200, override_secs), 1200u);
  EXPECT_FALSE(override_secs);
}

class PassiveContext : public test::TempHomeTest {
 protected:
  static fs::path file() { return common::pulse_file("self").value(); }
  static void put(const std::string& text) { ASSERT_TRUE(util::write_file(file(), text)); }
  // The expected block: a header line, one line per alarm and the file path, framed by line
  // breaks.
  static std::string block(const std::string& lines) {
    return "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n" + lines +
           "File path: " + util::to_utf8(file()) + "\n[/PASSIVE_CONTEXT]\n";
  }
};

TEST_F(PassiveContext, ListsOnlyTheAlarmsStillToComeInFileOrder) {
  const std::int64_t now = util::now_secs();
  // Output keeps file order, not epoch order, and leaves out the expired entry.
  write_back(file(),
             {{now + 200, "b"}, {now - 100, "expired"}, {now + 3600, "future"}, {now + 100, "a"}});
  const std::string text = compose_passive_context("self");
  EXPECT_EQ(text, block("  epoch " + std::to_string(now + 200) + ": \"b\"\n  epoch " +
                        std::to_string(now + 3600) + ": \"future\"\n  epoch " +
                        std::to_string(now + 100) + ": \"a\"\n"));
  EXPECT_EQ(text.find("expired"), std::string::npos);
}

TEST_F(PassiveContext, MessagesAreQuotedOnOneLine) {
  EXPECT_EQ(passive_context_block({{200, "two\nlines"}, {300, "say \"hi\""}}, 100, file()),
            block("  epoch 200: \"two\\nlines\"\n  epoch 300: \"say \\\"hi\\\"\"\n"));
}

TEST_F(PassiveContext, NothingToComeIsNoBlockAtAll) {
  const std::int64_t now = util::now_secs();
  EXPECT_EQ(compose_passive_context("self"), "");  // no file
  // With no file the result is empty, yet the pulse folder has been created.
  EXPECT_TRUE(util::exists(common::pulse_dir().value()));
  write_back(file(), {{now - 10, "a"}, {now - 3600, "b"}});
  EXPECT_EQ(compose_passive_context("self"), "");
  // An alarm at exactly the given now no longer counts as still to come.
  EXPECT_EQ(passive_context_block({{100, "due exactly now"}}, 100, file()), "");
  for (const char* text :
       {"[]", "{\"epoch\": 99999999999, \"message\": \"x\"}", "[1, 2, 3]", "[{\"epoch\":"}) {
    put(text);
    EXPECT_EQ(compose_passive_context("self"), "") << text;
  }
}

}  // namespace
}  // namespace vurn::alarms
