/*
 * Tests the framed message protocol. format_payload builds the payload text (an optional
 * "__REPLY_TO__:" sender line, then the body, then one LF). write_message sends that payload after
 * a 4-byte big-endian length. read_message reads a frame back, enforcing the size limit, UTF-8
 * validity and an optional whole-frame timeout. split_payload and split_sender_line take the text
 * apart again. Each wire test uses a fresh connected socket pair, and the Python peers check the
 * byte format against a second implementation.
 */
#include "msg/protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/elapsed.h"
#include "support/python_peer.h"
#include "support/sockets.h"

namespace vurn::common {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using test::ms_since;
using util::IoErrorKind;

// Lower-case hex with two digits per byte and the high nibble first, for example byte 0x12 gives
// "12". A failing comparison of byte strings that contain NULs then prints readably.
std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // Iterating as unsigned char keeps bytes above 0x7F from sign-extending into a negative table
  // index.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

// Everything the peer sends until it closes.
std::string read_to_end(const util::Socket& s) {
  std::string out;
  char c;
  while (util::read_exact(s, &c, 1, 5s)) out += c;
  return out;
}

// The sender line is written only when reply_to is non-empty. The body is not inspected, so a body
// that contains its own "__REPLY_TO__:" line keeps it after the real one.
TEST(FormatPayload, PutsTheSenderLineFirstAndOneLineBreakAfterTheBody) {
  struct Case {
    std::string reply_to, body, payload;
  } cases[] = {
      {"", "hello", "hello\n"},
      {"x", "hi", "__REPLY_TO__:x\nhi\n"},
      {"", "", "\n"},
      {"agent-7", "", "__REPLY_TO__:agent-7\n\n"},
      {"", "line one\nline two\n", "line one\nline two\n\n"},
      {"a", "__REPLY_TO__:forged\nbody", "__REPLY_TO__:a\n__REPLY_TO__:forged\nbody\n"},
      {"", "caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_payload(c.reply_to, c.body), c.payload) << c.reply_to << "|" << c.body;
  }
  // 13 bytes of "__REPLY_TO__:" plus "x\n" (2) and "hi\n" (3) make 18.
  EXPECT_EQ(format_payload("x", "hi").size(), 18u);
}

// The header is the payload length as 4 big-endian bytes. For example, "hello\n" is 6 bytes and
// gets 00 00 00 06, and the 18-byte sender case gets 00 00 00 12.
TEST(WriteMessage, PutsTheExactFrameBytesOnTheWire) {
  struct Case {
    std::string reply_to, body, wire;
  } cases[] = {
      {"", "hello", "\x00\x00\x00\x06hello\n"s},
      {"x", "hi", "\x00\x00\x00\x12__REPLY_TO__:x\nhi\n"s},
      {"", "", "\x00\x00\x00\x01\n"s},
      {"", "a\nb",
       "\x00\x00\x00\x04"
       "a\nb\n"s},
  };
  for (const auto& c : cases) {
    auto pair = test::connected_pair();
    ASSERT_TRUE(write_message(pair.client, c.reply_to, c.body));
    // Closing the writing end lets read_to_end stop at end of stream instead of waiting out its
    // timeout.
    pair.client.close();
    EXPECT_EQ(hex(read_to_end(pair.server)), hex(c.wire)) << c.reply_to << "|" << c.body;
  }

  // A length above 255 uses the higher bytes, most significant first.
  auto pair = test::connected_pair();
  // 0x1233 bytes plus the added LF make 0x1234, so the header must read 00 00 12 34, which checks
  // the byte order past the lowest byte.
  const std::string body(0x1233, 'b');
  // The write runs on its own thread so that the head can be read while the frame is still being
  // sent.
  std::thread writer([&] { EXPECT_TRUE(write_message(pair.client, "", body)); });
  char head[4];
  ASSERT_TRUE(util::read_exact(pair.server, head, 4, 5s));
  writer.join();
  EXPECT_EQ(hex(std::string_view(head, 4)), "00001234");
}

// read_message returns the whole payload, sender line and final LF included: exactly the text
// format_payload builds, not the split parts.
TEST(ReadMessage, ReadsWhatWriteMessageWrote) {
  struct Case {
    std::string reply_to, body;
  } cases[] = {
      {"", "hello"},
      {"sender-1", "first line\nsecond line"},
      {"", ""},
      {"s", "\xF0\x9F\x90\x8D emoji and \xE6\xBC\xA2\xE5\xAD\x97"},
  };
  for (const auto& c : cases) {
    auto pair = test::connected_pair();
    ASSERT_TRUE(write_message(pair.client, c.reply_to, c.body));
    const auto r = read_message(pair.server);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, format_payload(c.reply_to, c.body));
  }
}

// Lengths too large are refused with the decimal length in the message. A stream that ends early
// gives unexpected_eof. The payload must be valid UTF-8, and the error names the byte offset where
// the bad or cut-off sequence starts. A NUL byte is valid text, and a length of 0 yields an empty
// payload.
TEST(ReadMessage, HandlesEveryShapeOfFrame) {
  struct Case {
    const char* name;
    std::string wire;  // sent, then the connection is closed
    bool ok;
    // Error rows are matched as substrings, so only the stable part of each message is fixed by
    // the test.
    std::string text;  // payload when ok, else the error message (or a part of it)
    IoErrorKind kind;
  } cases[] = {
      {"length 0", "\x00\x00\x00\x00"s, true, "", {}},
      {"plain", "\x00\x00\x00\x06hello\n"s, true, "hello\n", {}},
      {"sender line kept",
       "\x00\x00\x00\x12__REPLY_TO__:x\nhi\n"s,
       true,
       "__REPLY_TO__:x\nhi\n",
       {}},
      {"nul bytes are text",
       "\x00\x00\x00\x03"
       "a\x00"
       "b"s,
       true,
       "a\x00"
       "b"s,
       {}},
      {"just too large", "\x01\x00\x00\x01"s, false, "Message too large: 16777217 bytes",
       IoErrorKind::invalid_data},
      {"largest length", "\xFF\xFF\xFF\xFF"s, false, "Message too large: 4294967295 bytes",
       IoErrorKind::invalid_data},
      {"closed inside the length", "\x00\x00"s, false, "end of stream",
       IoErrorKind::unexpected_eof},
      {"closed before anything", "", false, "end of stream", IoErrorKind::unexpected_eof},
      {"closed inside the payload", "\x00\x00\x00\x0Ahel"s, false, "end of stream",
       IoErrorKind::unexpected_eof},
      {"stray continuation byte",
       "\x00\x00\x00\x03"
       "a\xFF"
       "b"s,
       false, "at byte 1", IoErrorKind::invalid_data},
      {"surrogate",
       "\x00\x00\x00\x04"
       "ab\xED\xA0"s,
       false, "invalid UTF-8 sequence at byte 2", IoErrorKind::invalid_data},
      {"overlong", "\x00\x00\x00\x02\xC0\xAF"s, false, "invalid UTF-8 sequence at byte 0",
       IoErrorKind::invalid_data},
      {"cut off at the end",
       "\x00\x00\x00\x03"
       "a\xE2\x82"s,
       false, "incomplete UTF-8 sequence at byte 1", IoErrorKind::invalid_data},
  };
  for (const auto& c : cases) {
    auto pair = test::connected_pair();
    // An empty wire sends nothing; the connection is only closed.
    if (!c.wire.empty()) {
      ASSERT_TRUE(util::write_all(pair.client, c.wire, 5s)) << c.name;
    }
    // Closing after sending turns every short frame into end of stream rather than a wait.
    pair.client.close();
    const auto r = read_message(pair.server);
    ASSERT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? *r : r.error().message);
    if (c.ok) {
      EXPECT_EQ(*r, c.text) << c.name;
    } else {
      EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message;
      EXPECT_NE(r.error().message.find(c.text), std::string::npos)
          << c.name << ": " << r.error().message;
    }
  }
}

// The length is judged as soon as the 4 header bytes arrive, so read_message consumes no payload
// bytes and "payload" can still be read afterwards.
TEST(ReadMessage, RefusesAnOversizedLengthBeforeReadingThePayload) {
  auto pair = test::connected_pair();
  ASSERT_TRUE(util::write_all(pair.client, "\x01\x00\x00\x01payload"s, 5s));
  const auto r = read_message(pair.server);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::invalid_data);
  EXPECT_EQ(r.error().message, "Message too large: 16777217 bytes");
  // Every payload byte is still waiting on the connection.
  pair.client.close();
  EXPECT_EQ(read_to_end(pair.server), "payload");
}

// The limit is inclusive: a payload of exactly MAX_MESSAGE_BYTES is accepted.
TEST(ReadMessage, AcceptsTheLargestPayload) {
  auto pair = test::connected_pair();
  // With the line break added the payload is exactly MAX_MESSAGE_BYTES long.
  const std::string body(MAX_MESSAGE_BYTES - 1, 'm');
  std::expected<void, util::IoError> written;
  // The write goes on a thread because a frame this large can block until the reader drains the
  // socket, so writing and reading one after the other could stall.
  std::thread writer([&] { written = write_message(pair.client, "", body); });
  const auto r = read_message(pair.server);
  writer.join();
  ASSERT_TRUE(written) << written.error().message;
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), MAX_MESSAGE_BYTES);
  // The only byte that is not 'm' is the last one, the LF that format_payload adds.
  EXPECT_EQ(r->find_first_not_of('m'), MAX_MESSAGE_BYTES - 1);
  EXPECT_EQ(r->back(), '\n');
}

// Unlike the shape tests, the client stays open, so the only way out is the 300 ms limit, which
// must report timed_out. The 250 to 3000 ms bounds leave room for scheduling delays.
TEST(ReadMessage, GivesUpOnAPeerThatConnectsAndStalls) {
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"sends nothing", ""},
      {"stops inside the length", "\x00\x00"s},
      {"stops inside the payload", "\x00\x00\x00\x0Ahel"s},
  };
  for (const auto& c : cases) {
    auto pair = test::connected_pair();
    if (!c.sent.empty()) {
      ASSERT_TRUE(util::write_all(pair.client, c.sent, 5s)) << c.name;
    }
    const auto start = Clock::now();
    const auto r = read_message(pair.server, 300ms);
    const auto waited = ms_since(start);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, IoErrorKind::timed_out) << c.name << ": " << r.error().message;
    EXPECT_GE(waited, 250) << c.name;
    EXPECT_LT(waited, 3000) << c.name;
  }
}

TEST(ReadMessage, TheLimitCoversTheWholeFrameNotEachByte) {
  // A byte every 100 ms would keep a per-byte limit of 300 ms from ever
  // running out (the frame would take over 10 s); the frame as a whole gets
  // 300 ms.
  auto pair = test::connected_pair();
  // stop lets the trickler quit once the read has given up, so join does not wait for the rest of
  // a frame that would take seconds to send.
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    // A header of 0x64 announces 100 payload bytes; together with the header that makes 104 bytes
    // at 100 ms each.
    const std::string frame = "\x00\x00\x00\x64"s + std::string(100, 't');
    for (char c : frame) {
      // The thread also ends early if a write fails.
      if (stop || !util::write_all(pair.client, std::string_view(&c, 1), 5s)) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto start = Clock::now();
  const auto r = read_message(pair.server, 300ms);
  const auto waited = ms_since(start);
  stop = true;
  trickler.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::timed_out) << r.error().message;
  EXPECT_GE(waited, 250);
  EXPECT_LT(waited, 3000);
}

// A sender line is recognised only when an LF follows it, and exactly one final LF is removed from
// the body. The second loop checks that split_payload undoes format_payload.
TEST(SplitPayload, GivesBackWhatFormatPayloadJoined) {
  struct Case {
    const char* name;
    std::string payload;
    std::string reply_to, body;
  } cases[] = {
      {"sender and body", "__REPLY_TO__:x\nhi\n", "x", "hi"},
      {"no sender", "hello world\n", "", "hello world"},
      {"body with line breaks", "__REPLY_TO__:a\none\ntwo\n", "a", "one\ntwo"},
      {"empty body", "__REPLY_TO__:a\n\n", "a", ""},
      {"only the final line break goes", "x\n\n", "", "x\n"},
      {"no final line break", "__REPLY_TO__:a\nb", "a", "b"},
      {"sender line without a break is a body", "__REPLY_TO__:a\n", "", "__REPLY_TO__:a"},
      {"empty payload", "", "", ""},
  };
  for (const auto& c : cases) {
    const PayloadParts parts = split_payload(c.payload);
    EXPECT_EQ(parts.reply_to, c.reply_to) << c.name;
    EXPECT_EQ(parts.body, c.body) << c.name;
  }
  for (const auto& [from, body] : {std::pair{"s", "b\nc"}, std::pair{"", "plain"}}) {
    const PayloadParts parts = split_payload(format_payload(from, body));
    EXPECT_EQ(parts.reply_to, from);
    EXPECT_EQ(parts.body, body);
  }
}

// A frame payload loses the one line feed its sender added; a drained spool
// text has none, so every byte after the sender line is its body.
TEST(SplitReceived, FramesLoseTheirOneTrailingLineFeedDrainedTextsKeepEveryByte) {
  enum class From { frame, spool };
  struct Case {
    From from;
    std::string text;
    PayloadParts split;
  } cases[] = {
      {From::frame, "__REPLY_TO__:foo-psyche\nhello\n", {"foo-psyche", "hello"}},
      {From::frame, "hello world\n", {"", "hello world"}},
      {From::frame, "__REPLY_TO__:a\nline1\nline2\n", {"a", "line1\nline2"}},
      // Only the single line feed the sender adds is removed.
      {From::frame, "__REPLY_TO__:a\nkeep\n\n", {"a", "keep\n"}},
      {From::frame, "__REPLY_TO__:a\n\n", {"a", ""}},
      {From::frame, "\n", {"", ""}},
      {From::frame, "no line feed", {"", "no line feed"}},
      // A sender line needs its line feed; without one the text is a body.
      {From::frame, "__REPLY_TO__:a\n", {"", "__REPLY_TO__:a"}},
      {From::frame, " __REPLY_TO__:a\nb\n", {"", " __REPLY_TO__:a\nb"}},
      {From::spool, "__REPLY_TO__:a\nfirst", {"a", "first"}},
      {From::spool, "bare body", {"", "bare body"}},
      // No line feed was added to a drained text, so none is taken away.
      {From::spool, "body ends in a line feed\n", {"", "body ends in a line feed\n"}},
      {From::spool, "__REPLY_TO__:a\nbody\n", {"a", "body\n"}},
      {From::spool, "__REPLY_TO__:a\n", {"a", ""}},
      {From::spool, "__REPLY_TO__:a", {"", "__REPLY_TO__:a"}},
      {From::spool, "__REPLY_TO__:\nanonymous", {"", "anonymous"}},
      {From::spool, "", {"", ""}},
  };
  for (const auto& c : cases) {
    const PayloadParts got =
        c.from == From::frame ? split_payload(c.text) : split_sender_line(c.text);
    EXPECT_EQ(got, c.split) << c.text;
  }
}

// A sender and a reader written with Python's socket module, so the frame is
// checked against a second implementation of it.
constexpr const char* kPythonSender = R"(
import socket, struct, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
payload = "__REPLY_TO__:py-sender\n" + "l\u00ednea \u2713 \U0001F40D\n" * count + "end\n"
data = payload.encode("utf-8")
with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
    s.sendall(struct.pack(">I", len(data)) + data)
)";

// The frame's length, its payload as hex, and how many bytes came after it.
constexpr const char* kPythonReaderReport = R"(
print(n)
print(text.encode("utf-8").hex())
print(len(after))
)";

TEST(PythonPeer, FrameFromPythonIsReadWhole) {
  // Skipped rather than failed when python3 is missing, so the rest of the suite still runs on
  // such hosts.
  if (!test::PythonPeer::available()) GTEST_SKIP() << "python3 is not available";
  auto listener = util::bind_loopback_listener();
  ASSERT_TRUE(listener);
  const int count = 20000;  // about half a megabyte, more than one read
  test::PythonPeer peer(
      kPythonSender, {std::to_string(util::local_port(*listener).value()), std::to_string(count)});
  // Twenty seconds allows for a slow interpreter start before the connection arrives.
  ASSERT_TRUE(util::wait_readable(*listener, 20000)) << "python never connected";
  auto conn = util::accept_connection(*listener);
  ASSERT_TRUE(conn) << conn.error().message;
  // At about half a megabyte, the frame has to be assembled from several socket reads.
  const auto r = read_message(*conn);
  ASSERT_TRUE(r) << r.error().message;
  // An exit code of 0 shows that Python's sendall completed.
  EXPECT_EQ(peer.wait(), 0);

  std::string expected = "__REPLY_TO__:py-sender\n";
  // The same line as the Python script's, written as the UTF-8 bytes that its encode("utf-8")
  // produces.
  for (int i = 0; i < count; ++i) expected += "l\xC3\xADnea \xE2\x9C\x93 \xF0\x9F\x90\x8D\n";
  expected += "end\n";
  ASSERT_EQ(r->size(), expected.size());
  // EXPECT_TRUE on == keeps a mismatch from printing two half-megabyte strings.
  EXPECT_TRUE(*r == expected);
}

TEST(PythonPeer, FrameFromWriteMessageIsDecodedByPython) {
  if (!test::PythonPeer::available()) GTEST_SKIP() << "python3 is not available";
  test::PythonPeer peer(test::python_frame_reader(kPythonReaderReport), {});
  // The Python reader prints its listening port first, then the frame length, the payload as hex,
  // and the count of bytes that followed the frame.
  const auto port = peer.read_line();
  ASSERT_TRUE(port) << "python printed no port";
  const std::string body =
      "first line\nsecond \xE2\x9C\x93 line\n\xF0\x9F\x90\x8D" + std::string(100000, 'w');
  {
    auto conn = util::connect_to("127.0.0.1:" + *port, 5s);
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(write_message(*conn, "vurn-sender", body));
  }  // closed: the reader sees the end of the stream after the frame
  // The expected payload comes from format_payload, so Python must receive exactly the sender
  // line, the body and one LF.
  const std::string payload = format_payload("vurn-sender", body);
  EXPECT_EQ(peer.read_line(), std::to_string(payload.size()));
  // Both sides are compared as hex, so the non-ASCII bytes are checked exactly.
  EXPECT_EQ(peer.read_line(), hex(payload));
  EXPECT_EQ(peer.read_line(), "0");  // nothing after the one frame
  EXPECT_EQ(peer.wait(), 0);
}

}  // namespace
}  // namespace vurn::common
