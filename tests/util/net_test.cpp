/*
 * Exercises the socket helpers of util/net: numeric address parsing and its normal text form,
 * loopback listeners on system-chosen ports, moving and closing Socket handles, bounded waits for
 * readability, non-blocking accept and read, how await_peer_end classifies the peer's last move,
 * and the error kinds of read, write and connect. Most tests start from test::connected_pair,
 * which gives a listener plus client and server sockets. Each call is timed against a window, so a
 * call meant to return at once, or to wait out its limit, is told apart from one that hangs.
 */
#include "util/net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/elapsed.h"
#include "support/os_probe.h"
#include "support/sockets.h"

namespace vurn::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ms_since;

// Each accepted case must print in its normal form and then parse again to the same ip and port,
// which keeps to_string and parse_socket_address inverse. IPv6 prints as eight uncompressed
// lowercase groups, and a port loses leading zeros (00080 reads as 80). Names, short or
// leading-zero IPv4 forms, signs, blanks, unbracketed IPv6 and ports above 65535 are refused.
TEST(ParseSocketAddress, ReadsNumericAddressesOnly) {
  struct Case {
    const char* text;
    bool ok;
    const char* normal;  // the text form read back, when ok
  } cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1:8080"},
      {"0.0.0.0:0", true, "0.0.0.0:0"},
      {"255.255.255.255:65535", true, "255.255.255.255:65535"},
      {"127.0.0.1:00080", true, "127.0.0.1:80"},
      {"[::1]:9000", true, "[0:0:0:0:0:0:0:1]:9000"},
      {"[::]:1", true, "[0:0:0:0:0:0:0:0]:1"},
      {"[fe80::1:2]:22", true, "[fe80:0:0:0:0:0:1:2]:22"},
      {"[1:2:3:4:5:6:7:8]:5", true, "[1:2:3:4:5:6:7:8]:5"},
      {"[::ffff:127.0.0.1]:5", true, "[0:0:0:0:0:ffff:7f00:1]:5"},
      {"[ABCD::]:5", true, "[abcd:0:0:0:0:0:0:0]:5"},
      {"", false, ""},
      {"127.0.0.1", false, ""},
      {"127.0.0.1:", false, ""},
      {"127.0.0.1:65536", false, ""},
      {"127.0.0.1:-1", false, ""},
      {"127.0.0.1:+80", false, ""},
      {"127.0.0.1:80 ", false, ""},
      {" 127.0.0.1:80", false, ""},
      {"127.0.0.1:80:81", false, ""},
      {"localhost:80", false, ""},
      {"127.1:80", false, ""},
      {"127.0.0.01:80", false, ""},
      {"256.0.0.1:80", false, ""},
      {"1.2.3.4.5:80", false, ""},
      {"1..3.4:80", false, ""},
      {"0x7f.0.0.1:80", false, ""},
      {"::1:80", false, ""},
      {"[::1]", false, ""},
      {"[::1]80", false, ""},
      {"[1::2::3]:80", false, ""},
      {"[1:2:3:4:5:6:7:8:9]:80", false, ""},
      {"[1:2:3:4:5:6:7]:80", false, ""},
      {"[1:2:3:4:5:6:7::8]:80", false, ""},
      {"[12345::]:80", false, ""},
      {"[::g]:80", false, ""},
      {"[1.2.3.4::]:80", false, ""},
      {"[127.0.0.1]:80", false, ""},
      {"garbage", false, ""},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_socket_address(c.text);
    // ASSERT ends the loop at the first mismatch, since the lines below dereference *parsed.
    ASSERT_EQ(parsed.has_value(), c.ok) << "'" << c.text << "'";
    if (!c.ok) continue;
    EXPECT_EQ(to_string(*parsed), c.normal) << c.text;
    const auto again = parse_socket_address(to_string(*parsed));
    ASSERT_TRUE(again.has_value()) << c.text;
    EXPECT_EQ(again->ip, parsed->ip) << c.text;
    EXPECT_EQ(again->port, parsed->port) << c.text;
  }
}

// A port of 0 would mean none was assigned. The second listener must get a different port, so each
// bind picks its own.
TEST(LoopbackListener, IsOnTheLoopbackAddressWithAChosenPort) {
  auto listener = bind_loopback_listener();
  ASSERT_TRUE(listener) << listener.error().message;
  const auto port = local_port(*listener);
  ASSERT_TRUE(port) << port.error().message;
  EXPECT_NE(*port, 0);
  const auto address = local_address(*listener);
  ASSERT_TRUE(address) << address.error().message;
  EXPECT_EQ(*address, "127.0.0.1:" + std::to_string(*port));

  auto other = bind_loopback_listener();
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_NE(local_port(*other).value(), *port);
}

TEST(Sockets, AreNotInheritedByChildProcesses) {
  auto pair = test::connected_pair();
  EXPECT_FALSE(test::inheritable(pair.listener));
  EXPECT_FALSE(test::inheritable(pair.client));
  EXPECT_FALSE(test::inheritable(pair.server));
}

TEST(Sockets, CarryBytesBothWaysAndMoveOwnership) {
  auto pair = test::connected_pair();
  ASSERT_TRUE(write_all(pair.client, "ping", 5s));
  char buf[4];
  ASSERT_TRUE(read_exact(pair.server, buf, 4, 5s));
  EXPECT_EQ(std::string(buf, 4), "ping");

  // The move hands over the handle: the source reports invalid, and the target keeps the open
  // connection, as the reply reaching the client shows.
  Socket moved = std::move(pair.server);
  EXPECT_FALSE(pair.server.valid());
  ASSERT_TRUE(moved.valid());
  ASSERT_TRUE(write_all(moved, "pong", 5s));
  ASSERT_TRUE(read_exact(pair.client, buf, 4, 5s));
  EXPECT_EQ(std::string(buf, 4), "pong");

  // Closing one end is an end of stream at the other.
  moved.close();
  EXPECT_FALSE(moved.valid());
  // Reading even one byte after the peer closed must fail with unexpected_eof rather than wait out
  // the 5 s.
  const auto r = read_exact(pair.client, buf, 1, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::unexpected_eof);
}

// A listener with no pending connection stays unreadable. A 200 ms wait must take at least 150 ms,
// allowing for timer slack, and well under 2 s. Zero and negative waits must return within 500 ms,
// so a negative value is not taken as an endless wait.
TEST(WaitReadable, WaitsOutItsTimeWhenNobodyConnects) {
  auto listener = bind_loopback_listener();
  ASSERT_TRUE(listener);
  auto start = Clock::now();
  EXPECT_FALSE(wait_readable(*listener, 200));
  const auto waited = ms_since(start);
  EXPECT_GE(waited, 150);
  EXPECT_LT(waited, 2000);

  for (int ms : {0, -1, -1000}) {
    start = Clock::now();
    EXPECT_FALSE(wait_readable(*listener, ms)) << ms;
    EXPECT_LT(ms_since(start), 500) << ms;
  }
}

// A pending connection makes the listener readable; the 10 s limit is only an upper bound, and the
// call must return in under 2 s.
TEST(WaitReadable, ReportsAWaitingConnectionAtOnce) {
  auto listener = bind_loopback_listener();
  ASSERT_TRUE(listener);
  auto client = connect_to(local_address(*listener).value(), 5s);
  ASSERT_TRUE(client) << client.error().message;
  const auto start = Clock::now();
  EXPECT_TRUE(wait_readable(*listener, 10000));
  EXPECT_LT(ms_since(start), 2000);
  auto server = accept_connection(*listener);
  ASSERT_TRUE(server) << server.error().message;

  // The accepted stream becomes readable once data arrives, not before.
  EXPECT_FALSE(wait_readable(*server, 50));
  ASSERT_TRUE(write_all(*client, "x", 5s));
  EXPECT_TRUE(wait_readable(*server, 10000));
}

// When nothing waits, accept_waiting returns success holding an empty value, without blocking. The
// two clients are taken in a loop because one readiness report need not mean both have arrived. A
// further call then finds none.
TEST(AcceptWaiting, TakesOnlyConnectionsThatAlreadyWait) {
  auto listener = bind_loopback_listener();
  ASSERT_TRUE(listener);
  auto start = Clock::now();
  auto none = accept_waiting(*listener);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
  EXPECT_LT(ms_since(start), 500);

  const std::string address = local_address(*listener).value();
  auto a = connect_to(address, 5s);
  auto b = connect_to(address, 5s);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(wait_readable(*listener, 10000));
  int taken = 0;
  start = Clock::now();
  while (taken < 2 && ms_since(start) < 10000) {
    auto conn = accept_waiting(*listener);
    ASSERT_TRUE(conn) << conn.error().message;
    if (*conn) ++taken;
  }
  EXPECT_EQ(taken, 2);
  auto after = accept_waiting(*listener);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

// read_available returns 0 at once when nothing is queued, and the queued bytes once they arrive
// (here 3 in a 16-byte buffer). After the peer closes it fails with unexpected_eof instead of
// returning 0, so a 0 means "nothing yet", not the end.
TEST(ReadAvailable, ReadsWhatIsThereAndTellsTheEnd) {
  auto pair = test::connected_pair();
  char buf[16];
  auto start = Clock::now();
  auto r = read_available(pair.server, buf, sizeof buf);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, 0u);  // nothing yet, and no waiting for it
  EXPECT_LT(ms_since(start), 500);

  ASSERT_TRUE(write_all(pair.client, "abc", 5s));
  const Socket* const server[] = {&pair.server};
  // wait_any_readable returns one flag per socket in the order given; here index 0 is the only
  // one.
  ASSERT_TRUE(wait_any_readable(server, 10000)[0]);
  r = read_available(pair.server, buf, sizeof buf);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(std::string(buf, *r), "abc");

  pair.client.close();
  ASSERT_TRUE(wait_any_readable(server, 10000)[0]);  // the end is readable too
  r = read_available(pair.server, buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::unexpected_eof);
}

// A server end with data and a listener with a pending connection both count as readable, and the
// flags keep the input order. With nothing pending, the first wait must run out its 150 ms,
// measured as at least 100.
TEST(WaitAnyReadable, FlagsEachSocketThatIsReady) {
  auto quiet = test::connected_pair();
  auto busy = test::connected_pair();
  const Socket* const both[] = {&quiet.server, &busy.server, &busy.listener};
  auto start = Clock::now();
  EXPECT_EQ(wait_any_readable(both, 150), (std::vector<bool>{false, false, false}));
  EXPECT_GE(ms_since(start), 100);

  ASSERT_TRUE(write_all(busy.client, "x", 5s));
  auto waiting = connect_to(local_address(busy.listener).value(), 5s);
  ASSERT_TRUE(waiting);
  // Both become ready; one wait may see the first before the second.
  std::vector<bool> seen(3, false);
  start = Clock::now();
  // Flags are merged over several waits, since either event may be reported on a wait of its own;
  // quiet.server must never turn up.
  while (!(seen[1] && seen[2]) && ms_since(start) < 10000) {
    const auto ready = wait_any_readable(both, 10000);
    for (std::size_t i = 0; i < ready.size(); ++i) seen[i] = seen[i] || ready[i];
  }
  EXPECT_EQ(seen, (std::vector<bool>{false, true, true}));
}

// In each case the server reads the client's frame, then ends its side, closes, resets, answers or
// stays silent. await_peer_end on the client must then report ended, reset, answered or
// still_open. Only the silent case uses a short 200 ms limit, which it must wait out. Every case
// must return within its limit plus 2 s.
TEST(AwaitPeerEnd, TellsHowThePeerAnsweredAfterTheLastWrite) {
  struct Case {
    const char* name;
    std::function<void(Socket& server)> peer;
    std::chrono::milliseconds limit;
    PeerEnd end;
    bool needs_a_reset = false;
  };
  const std::vector<Case> cases = {
      {"ends its side", [](Socket& s) { ASSERT_TRUE(shutdown_send(s)); }, 5s, PeerEnd::ended},
      {"closes", [](Socket& s) { s.close(); }, 5s, PeerEnd::ended},
      {"resets", [](Socket& s) { reset_connection(s); }, 5s, PeerEnd::reset, true},
      {"ends its side, then resets",
       [](Socket& s) {
         ASSERT_TRUE(shutdown_send(s));
         // The pause lets the orderly end reach the client before the reset arrives; the expected
         // result is still reset.
         std::this_thread::sleep_for(20ms);
         reset_connection(s);
       },
       5s, PeerEnd::reset, true},
      {"answers", [](Socket& s) { ASSERT_TRUE(write_all(s, "HTTP/1.1 400\r\n", 5s)); }, 5s,
       PeerEnd::answered},
      {"says nothing", [](Socket&) {}, 200ms, PeerEnd::still_open},
  };
  for (const auto& c : cases) {
    // Wine's sockets send no reset: a close always reads as an orderly end.
    if (c.needs_a_reset && test::under_wine()) continue;
    auto pair = test::connected_pair();
    ASSERT_TRUE(write_all(pair.client, "frame", 5s));
    char frame[5];
    ASSERT_TRUE(read_exact(pair.server, frame, sizeof frame, 5s));
    c.peer(pair.server);
    // The end and the reset have arrived before the client looks.
    std::this_thread::sleep_for(50ms);
    const auto start = Clock::now();
    EXPECT_EQ(await_peer_end(pair.client, c.limit), c.end) << c.name;
    EXPECT_LT(ms_since(start), c.limit.count() + 2000) << c.name;
  }
}

// For the off case the flag is set first and then cleared, so clearing must undo an earlier set.
// Closing then gives a reset when the flag is on and an orderly end when it is off.
TEST(ResetOnClose, AClosedSocketResetsItsConnectionOnlyWhileSet) {
  if (test::under_wine()) GTEST_SKIP() << "Wine's sockets send no reset";
  for (const bool on : {true, false}) {
    auto pair = test::connected_pair();
    set_reset_on_close(pair.server, true);
    if (!on) set_reset_on_close(pair.server, false);
    pair.server.close();
    EXPECT_EQ(await_peer_end(pair.client, 5s), on ? PeerEnd::reset : PeerEnd::ended) << on;
  }
}

// The read asks for 10 bytes with a 300 ms limit. A peer that sends nothing, or only 3 bytes, and
// stays open gives timed_out after at least 250 ms. A peer that closes gives unexpected_eof, with
// or without partial data. Every case must finish under 3 s with a non-empty message.
TEST(ReadExact, EndsWhenThePeerStallsOrCloses) {
  struct Case {
    const char* name;
    std::string sent;
    bool close_after;
    IoErrorKind kind;
  } cases[] = {
      {"nothing sent, connection held open", "", false, IoErrorKind::timed_out},
      {"part sent, connection held open", "abc", false, IoErrorKind::timed_out},
      {"nothing sent, then closed", "", true, IoErrorKind::unexpected_eof},
      {"part sent, then closed", "abc", true, IoErrorKind::unexpected_eof},
  };
  for (auto& c : cases) {
    auto pair = test::connected_pair();
    if (!c.sent.empty()) {
      ASSERT_TRUE(write_all(pair.client, c.sent, 5s)) << c.name;
    }
    if (c.close_after) pair.client.close();
    char buf[10];
    const auto start = Clock::now();
    const auto r = read_exact(pair.server, buf, sizeof buf, 300ms);
    const auto waited = ms_since(start);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message;
    EXPECT_FALSE(r.error().message.empty()) << c.name;
    if (c.kind == IoErrorKind::timed_out) {
      EXPECT_GE(waited, 250) << c.name;
    }
    EXPECT_LT(waited, 3000) << c.name;
  }
}

TEST(ReadExact, TheLimitCountsFromTheLastProgress) {
  // Bytes trickle in more slowly than the whole read but faster than the
  // limit: the read completes.
  auto pair = test::connected_pair();
  std::thread writer([&] {
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(150ms);
      (void)write_all(pair.client, "ab", 5s);
    }
  });
  char buf[8];
  const auto r = read_exact(pair.server, buf, sizeof buf, 1000ms);
  // Joined before any ASSERT can return, since destroying a joinable std::thread calls
  // std::terminate. The writer ignores its own failures; a short total shows up as a failed read.
  writer.join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(std::string(buf, 8), "abababab");
}

// 64 MiB (64u << 20 bytes) cannot all be buffered while the server never reads, so write_all
// stalls and must fail with timed_out. The 20 s bound only catches a hang.
TEST(WriteAll, GivesUpOnAPeerThatNeverReads) {
  auto pair = test::connected_pair();
  // Far more than the kernel buffers of both ends hold.
  const std::string big(64u << 20, 'z');
  const auto start = Clock::now();
  const auto r = write_all(pair.client, big, 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::timed_out) << r.error().message;
  EXPECT_LT(ms_since(start), 20000);
}

// Writing to a closed peer must end in an error of kind other whose message mentions an os error,
// and the test process must survive the attempt.
TEST(WriteAll, FailsOnAClosedPeerWithoutKillingTheProcess) {
  auto pair = test::connected_pair();
  pair.server.close();
  const std::string chunk(1 << 20, 'q');
  // A default-constructed std::expected<void, IoError> holds success, so the loop's first pass
  // runs.
  std::expected<void, IoError> r;
  // The first writes may still land in the buffers; a reset follows.
  for (int i = 0; i < 64 && r; ++i) r = write_all(pair.client, chunk, 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::other) << r.error().message;
  EXPECT_NE(r.error().message.find("os error"), std::string::npos) << r.error().message;
}

// Binding and then closing a listener leaves an address with nothing behind it. The connect must
// be refused with an os error well before its 5 s limit.
TEST(ConnectTo, FailsFastWhenNothingListens) {
  std::string address;
  {
    auto listener = bind_loopback_listener();
    ASSERT_TRUE(listener);
    address = local_address(*listener).value();
  }  // closed: the port is free again
  const auto start = Clock::now();
  const auto r = connect_to(address, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::other) << r.error().message;
  EXPECT_NE(r.error().message.find("os error"), std::string::npos) << r.error().message;
  EXPECT_LT(ms_since(start), 4000);
}

// Bad text is rejected by parsing, before any connect is tried, with kind invalid_address, a fixed
// message and under 1 s. The list includes a trailing newline and an out-of-range port.
TEST(ConnectTo, RefusesAnAddressTextThatIsNotASocketAddress) {
  for (const char* text : {"", "localhost:80", "127.0.0.1", "127.0.0.1:99999", "not an address",
                           "[::1]", "127.0.0.1:80\n"}) {
    const auto start = Clock::now();
    const auto r = connect_to(std::string_view(text), 5s);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, IoErrorKind::invalid_address) << text;
    EXPECT_EQ(r.error().message, "invalid socket address syntax") << text;
    EXPECT_LT(ms_since(start), 1000) << text;
  }
}

}  // namespace
}  // namespace vurn::util
