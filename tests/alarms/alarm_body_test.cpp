/*
 * Tests how resolve_body picks an alarm's text and which paths is_msys_mangled flags. The body
 * comes from the words when any of them is not white space, then from a message file, then from
 * standard input. FakeInput counts reads, so a test can prove standard input was never touched.
 * ResolveBody writes each message file into a fresh temporary folder.
 */
#include "alarms/alarm_body.h"

#include <gtest/gtest.h>

#include "support/test_env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/quoted.h"

namespace vurn::alarms {
namespace {

/// Standard input as a test hands it in, counting the reads.
struct FakeInput {
  std::expected<std::string, std::error_code> text;
  int reads = 0;
  // The lambda captures this, so the FakeInput must outlive every call of the reader; each call
  // returns the same stored result.
  InputReader reader() {
    return [this] {
      ++reads;
      return text;
    };
  }
};

class ResolveBody : public ::testing::Test {
 protected:
  std::string file(const std::string& content) {
    // A counter names the files m1.txt, m2.txt and so on, so files made within one test never
    // overwrite each other.
    const auto p = dir.path() / ("m" + std::to_string(++count) + ".txt");
    EXPECT_TRUE(util::write_file(p, content));
    return util::to_utf8(p);
  }
  test::TempDir dir;
  int count = 0;
};

TEST_F(ResolveBody, WordsWinAndAreTakenUnchanged) {
  FakeInput in{"from stdin"};
  EXPECT_EQ(resolve_body({"hello", "world"}, file("from file"), in.reader()), "hello world");
  // Words are joined by single spaces and not trimmed, and the empty word still adds its joining
  // space, so " padded " and "x\n" end up three spaces apart.
  EXPECT_EQ(resolve_body({" padded ", "", "x\n"}, std::nullopt, in.reader()), " padded   x\n");
  EXPECT_EQ(in.reads, 0);
}

TEST_F(ResolveBody, WordsThatAreAllWhiteSpaceFallThrough) {
  FakeInput in{"from stdin\n"};
  // The file wins only when every word is white space, and its trailing line break is dropped.
  EXPECT_EQ(resolve_body({" "}, file("from file\n"), in.reader()), "from file");
  EXPECT_EQ(resolve_body({" ", "\t"}, std::nullopt, in.reader()), "from stdin");
  // A no-break space and an ideographic space are white space too.
  EXPECT_EQ(resolve_body({"\xC2\xA0\xE3\x80\x80"}, std::nullopt, in.reader()), "from stdin");
}

TEST_F(ResolveBody, AMessageFileLosesOnlyItsTrailingLineBreaks) {
  FakeInput in{"unused"};
  struct Case {
    std::string content, body;
  };
  // Only \n and \r are cut from the end: three spaces, or a tab before the final break, are kept,
  // and so are inner line breaks.
  const Case cases[] = {
      {"from file\n", "from file"},
      {"   ", "   "},
      {"  two\nlines\r\n\n\r", "  two\nlines"},
      {"tab at end\t\n", "tab at end\t"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_body({}, file(c.content), in.reader()), c.body);
  EXPECT_EQ(in.reads, 0);
}

TEST_F(ResolveBody, MessageFileErrorsNameTheFileQuoted) {
  FakeInput in{"unused"};
  // A file holding only line breaks is empty once they are cut. That is an error, not a
  // fall-through to standard input, as the zero read count shows.
  const std::string empty = file("\n\r\n");
  EXPECT_EQ(resolve_body({}, empty, in.reader()).error(),
            "NEW-ALARM-INVALID: message file " + util::quoted_text(empty) + " is empty");
  const std::string missing = util::to_utf8(dir.path() / "none.txt");
  const auto r = resolve_body({}, missing, in.reader());
  ASSERT_FALSE(r);
  // The text after the head is the system's read error, whose wording varies, so only the head is
  // checked, along with the fact that something follows it.
  const std::string head =
      "NEW-ALARM-INVALID: cannot read message file " + util::quoted_text(missing) + ": ";
  EXPECT_EQ(r.error().substr(0, head.size()), head) << r.error();
  EXPECT_GT(r.error().size(), head.size());
  // A lone 0xE9 byte is not valid UTF-8, so the file is rejected rather than passed on.
  const std::string bad = file("caf\xE9");
  EXPECT_EQ(resolve_body({}, bad, in.reader()).error(),
            "NEW-ALARM-INVALID: cannot read message file " + util::quoted_text(bad) +
                ": stream did not contain valid UTF-8");
  EXPECT_EQ(in.reads, 0);
}

TEST_F(ResolveBody, StandardInputIsTheLastSource) {
  FakeInput in{"  piped\nbody\n\n"};
  EXPECT_EQ(resolve_body({}, std::nullopt, in.reader()), "  piped\nbody");
  EXPECT_EQ(in.reads, 1);

  const std::string none =
      "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on stdin.";
  // Input that is empty or holds only line breaks counts as no body at all.
  for (const char* text : {"", "\n", "\r\n\n"}) {
    FakeInput empty{text};
    EXPECT_EQ(resolve_body({}, std::nullopt, empty.reader()).error(), none);
  }
  FakeInput broken{std::unexpected(std::make_error_code(std::errc::io_error))};
  EXPECT_EQ(resolve_body({}, std::nullopt, broken.reader()).error(),
            "NEW-ALARM-INVALID: stdin read failed: " +
                std::make_error_code(std::errc::io_error).message());
  FakeInput latin1{"caf\xE9"};
  EXPECT_EQ(resolve_body({}, std::nullopt, latin1.reader()).error(),
            "NEW-ALARM-INVALID: stdin read failed: stream did not contain valid UTF-8");
}

// Flagged here: /usr, /mingw and lower-case one-letter roots, and drive paths under Program
// Files/Git or holding kwt, claude or vorq in either case, even after leading white space. Not
// flagged: slash commands, lower-case program files, backslash paths, /C, a bare /usr or drive,
// and a path later in the text.
TEST(MsysMangled, CatchesTheShellsRewritesAndNothingElse) {
  for (const char* body :
       {"/usr/local/bin/foo", "/mingw64/bin/bar", "/mingw32/x", "/c/Users/x", "/d/work",
        "C:/Program Files/Git/kwt-plan-phase 19", "D:/Program Files/Git/foo",
        "C:/Users/me/kwt-audit-uat", "C:/tmp/vorq:live-foo", "c:/x/CLAUDE/y", "E:/a/KWT-b",
        "  \tC:/Program Files/Git/usr", " /usr/x"}) {
    EXPECT_TRUE(is_msys_mangled(body)) << body;
  }
  for (const char* body : {"Check if CI pipeline finished", "Review PR #42 before EOD",
                           "/kwt-plan-phase 19 --research", "//kwt-plan-phase 19",
                           "C:/program files/git/foo", "C:/Users/me/notes", "C:\\Users\\kwt-x",
                           "/C/Users", "/usr", "C:", "", "see /usr/bin later", "1:/claude"}) {
    EXPECT_FALSE(is_msys_mangled(body)) << body;
  }
}

}  // namespace
}  // namespace vurn::alarms
