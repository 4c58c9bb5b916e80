#include "msg/delivery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "msg/listener.h"
#include "msg/protocol.h"
#include "msg/registry.h"
#include "msg/spool.h"
#include "store/perches.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "support/eventually.h"
#include "support/os_probe.h"
#include "support/python_peer.h"
#include "support/served_listener.h"
#include "support/spooled.h"
#include "support/test_child.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/net.h"
#include "util/process.h"
#include "util/process_tree.h"

namespace vurn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using common::PidValue;
using Road = DeliveryOutcome::Road;
namespace fs = std::filesystem;

class Delivery : public test::TempHomeTest {
 protected:
  fs::path root() const { return common::vurnery_dir().value(); }

  // A registry row for `id` with any address text and pid value.
  void set_row(std::string_view id, std::string_view address, std::int64_t pid) {
    ASSERT_TRUE(common::register_agent(id, address, root()));
    auto db = common::registry_open(root()).value();
    ASSERT_TRUE(db.execute("UPDATE agents SET pid = ?1 WHERE id = ?2", {pid, id}));
  }
};

std::string fmt_hex(unsigned char c) {
  static constexpr char digits[] = "0123456789abcdef";
  return {digits[c >> 4], digits[c & 0xF]};
}

// An address on which nothing listens: a port bound a moment ago and closed.
std::string closed_port_address() {
  auto s = util::bind_loopback_listener().value();
  return util::local_address(s).value();
}

// The id of a process that has ended.
std::uint32_t dead_pid() {
  auto child = test::TestChild::start(test::bin_path("chain_helper"), {"--sleep", "0"});
  if (!child) throw std::runtime_error("could not start chain_helper");
  const std::uint32_t pid = child->pid();
  child->wait();
  // Some systems let go of an ended process a moment after its last handle
  // closes: wait (up to 30 seconds) until the id names no process.
  (void)test::eventually(30s, [&] { return !util::is_process_alive(pid); });
  return pid;
}

common::PerchListener listen_as(std::string_view id) {
  auto l = common::PerchListener::make(id, 500ms);
  if (!l) throw std::runtime_error(l.error());
  return std::move(*l);
}

// A process that runs but is no listener of any perch.
std::unique_ptr<test::TestChild> stranger() {
  return test::TestChild::start(test::bin_path("chain_helper"), {"--sleep", "60"});
}

TEST_F(Delivery, ATargetWithoutARowIsSpooledWithItsSender) {
  const auto out = deliver_body("bob", "alice", "hello\nthere");
  EXPECT_EQ(out.road, Road::spooled);
  EXPECT_FALSE(out.oversized);
  const auto rows = test::spooled("bob");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "alice");
  EXPECT_EQ(rows[0].body, "hello\nthere");
  EXPECT_TRUE(util::exists(common::perch_dir("bob").value() / ".has-messages"));
  // An ordinary row, not a deferred one.
  EXPECT_EQ(common::pending_count_non_deferred("bob", root()).value(), 1);
}

TEST_F(Delivery, AListeningPerchReadsOneFrameAndNothingIsSpooled) {
  struct Case {
    const char* sender;
    const char* body;
    std::string payload;
  } cases[] = {
      {"alice", "hi", "__REPLY_TO__:alice\nhi\n"},
      {"", "anonymous body", "anonymous body\n"},
      {"carol", "two\nlines\n", "__REPLY_TO__:carol\ntwo\nlines\n\n"},
  };
  test::ServedListener l("bob");
  for (const auto& c : cases) {
    const auto out =
        *c.sender ? deliver_body("bob", c.sender, c.body) : deliver_body_anonymous("bob", c.body);
    EXPECT_EQ(out.road, Road::listener) << c.body;
    EXPECT_EQ(l.next(5s), c.payload);
  }
  EXPECT_TRUE(test::spooled("bob").empty());
  EXPECT_FALSE(util::exists(common::perch_dir("bob").value() / ".has-messages"));
  EXPECT_EQ(common::lookup_address("bob", root()), l.address());
}

TEST_F(Delivery, AnAnonymousMessageWithoutAListenerHasAnEmptySender) {
  EXPECT_EQ(deliver_body_anonymous("bob", "no sender").road, Road::spooled);
  const auto rows = test::spooled("bob");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "");
  EXPECT_EQ(rows[0].body, "no sender");
}

TEST_F(Delivery, AFailedRoadKeepsTheRowOnlyWhileItNamesAListener) {
  const std::int64_t dead = dead_pid();
  const std::int64_t own = util::current_pid();
  auto other = stranger();
  ASSERT_TRUE(other);
  const std::int64_t not_a_listener = other->pid();
  struct Case {
    const char* name;
    std::string address;
    std::int64_t pid;
    bool row_kept;
  } cases[] = {
      {"no listener, process dead", closed_port_address(), dead, false},
      {"no listener, process is no listener", closed_port_address(), not_a_listener, false},
      {"no listener, pid not a process id", closed_port_address(), -1, false},
      // This process registered the row itself; its listener is gone.
      {"no listener, process alive", closed_port_address(), own, true},
      {"address not a socket address, process dead", "not-an-address", dead, true},
      {"host name instead of an address, process dead", "localhost:1", dead, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "t" + std::to_string(n++);
    set_row(id, c.address, c.pid);
    const auto start = Clock::now();
    const auto out = deliver_body(id, "alice", c.name);
    EXPECT_LT(Clock::now() - start, CONNECT_TIMEOUT + 3s) << c.name;
    EXPECT_EQ(out.road, Road::spooled) << c.name;
    EXPECT_EQ(common::lookup_address(id, root()).has_value(), c.row_kept) << c.name;
    const auto rows = test::spooled(id);
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].body, c.name);
    EXPECT_EQ(rows[0].from_id, "alice");
  }
}

TEST_F(Delivery, ARowNotNamingAListenerOfTheTargetIsNotTrustedWithItsPort) {
  // bob's row names carol's port: bob's poll was killed and its port went to
  // carol's listener, or its pid went to another program. Either way the
  // message must wait in bob's spool, not reach carol.
  test::ServedListener carol("carol");
  auto other = stranger();
  ASSERT_TRUE(other);
  struct Case {
    const char* name;
    std::int64_t pid;
  } cases[] = {{"process dead", dead_pid()}, {"process is no listener", other->pid()}};
  for (const auto& c : cases) {
    set_row("bob", carol.address(), c.pid);
    const auto out = deliver_body("bob", "alice", c.name);
    EXPECT_EQ(out.road, Road::spooled) << c.name;
    EXPECT_EQ(carol.next(300ms), std::nullopt) << c.name << ": carol was handed bob's message";
    EXPECT_FALSE(common::lookup_address("bob", root())) << c.name;
  }
  const auto rows = test::spooled("bob");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].from_id, "alice");
  EXPECT_EQ(rows[1].body, "process is no listener");
  EXPECT_EQ(common::lookup_address("carol", root()), carol.address());

  // This process registered the row itself, so the frame goes there.
  set_row("bob", carol.address(), util::current_pid());
  EXPECT_EQ(deliver_body("bob", "alice", "own row").road, Road::listener);
  EXPECT_EQ(carol.next(5s), "__REPLY_TO__:alice\nown row\n");
}

TEST_F(Delivery, AListenerThatDoesNotTakeTheFrameInTimeLeavesItToTheSpool) {
  // A listener that is stopped, or busy past the sender's wait: the sender
  // resets the connection and spools. When the listener comes back, the
  // frame is not handed out: exactly one copy, in the spool.
  test::ServedListener l("slow");
  l.pause();
  const auto start = Clock::now();
  const auto out = deliver_body("slow", "alice", "wait for me");
  EXPECT_GE(Clock::now() - start, LISTENER_ACK_WAIT - 50ms);
  EXPECT_EQ(out.road, Road::spooled);
  EXPECT_TRUE(out.declined);
  l.resume();
  EXPECT_EQ(l.next(1500ms), std::nullopt);
  const auto rows = test::spooled("slow");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, "wait for me");
  EXPECT_TRUE(common::lookup_address("slow", root()))
      << "a listener that is only slow keeps its row";
}

TEST_F(Delivery, APeerThatAnswersOrResetsIsNoListener) {
  // Something that answers with data (a stranger's server at the port), or
  // resets after the frame: the message goes to the spool, not "delivered".
  struct Case {
    const char* name;
    bool answer;  // else reset
  } cases[] = {{"answers", true}, {"resets", false}};
  for (const auto& c : cases) {
    // Wine's sockets send no reset: there it reads as an orderly end.
    if (!c.answer && test::under_wine()) {
      ASSERT_TRUE(common::spool_message("odd", "alice", c.name, root()));
      continue;
    }
    auto server = util::bind_loopback_listener().value();
    set_row("odd", util::local_address(server).value(), util::current_pid());
    std::thread peer([&] {
      auto conn = util::accept_connection(server);
      if (!conn) return;
      char buf[64];
      (void)util::read_exact(*conn, buf, 4, 5s);
      std::this_thread::sleep_for(20ms);
      if (c.answer) {
        (void)util::write_all(*conn, "HTTP/1.1 400 Bad Request\r\n\r\n", 5s);
        (void)util::shutdown_send(*conn);
        std::this_thread::sleep_for(200ms);
      } else {
        util::reset_connection(*conn);
      }
    });
    const auto out = deliver_body("odd", "alice", c.name);
    peer.join();
    EXPECT_EQ(out.road, Road::spooled) << c.name;
    EXPECT_TRUE(out.declined) << c.name;
  }
  const auto rows = test::spooled("odd");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].body, "answers");
  EXPECT_EQ(rows[1].body, "resets");
}

TEST_F(Delivery, APayloadTooLongForAFrameGoesToTheSpool) {
  // The payload is the sender line, the body and one line break.
  const std::size_t max = common::MAX_MESSAGE_BYTES;
  const std::size_t sender_line = common::REPLY_TO_PREFIX.size() + 2 + 1;  // "ab"
  struct Case {
    const char* name;
    std::string sender;
    std::size_t body_size;
    bool framed;
  } cases[] = {
      {"anonymous, exactly the limit", "", max - 1, true},
      {"anonymous, one byte over", "", max, false},
      {"with sender, exactly the limit", "ab", max - 1 - sender_line, true},
      {"with sender, one byte over", "ab", max - sender_line, false},
  };
  auto l = listen_as("big");
  for (const auto& c : cases) {
    const std::string body(c.body_size, 'q');
    DeliveryOutcome out;
    std::thread sender([&] { out = deliver_body("big", c.sender, body); });
    // A frame this long does not fit the socket buffers: read while it is
    // written, call after call, since one call waits at most its cap.
    const auto give_up = Clock::now() + (c.framed ? 20s : 1s);
    std::optional<common::PerchListener::Received> r;
    while (!r && Clock::now() < give_up) r = l.blocking_until(give_up);
    if (r && *r) (*r)->kept();
    sender.join();
    if (c.framed) {
      EXPECT_EQ(out.road, Road::listener) << c.name;
      ASSERT_TRUE(r.has_value() && *r) << c.name;
      EXPECT_EQ(r->value().payload().size(), max) << c.name;
    } else {
      EXPECT_EQ(out.road, Road::spooled) << c.name;
      EXPECT_TRUE(out.oversized) << c.name;
      EXPECT_FALSE(r.has_value()) << c.name << ": the listener was sent a frame";
    }
  }
  // The two long ones are in the spool whole, with their senders.
  const auto rows = test::spooled("big");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].from_id, "");
  EXPECT_EQ(rows[0].body.size(), max);
  EXPECT_EQ(rows[1].from_id, "ab");
  EXPECT_EQ(rows[1].body.size(), max - sender_line);
  EXPECT_EQ(common::lookup_address("big", root()), l.address());
}

TEST_F(Delivery, AnIdThatCannotNameAPerchIsRefusedBeforeAnythingIsTouched) {
  for (const char* id : {"", ".", "..", "../up", "a/b", "a\\b", "c:x"}) {
    EXPECT_EQ(deliver_body(id, "alice", "x").road, Road::invalid_target) << id;
    EXPECT_EQ(deliver_body_anonymous(id, "x").road, Road::invalid_target) << id;
    EXPECT_FALSE(common::perch_exists(id)) << id;
    EXPECT_FALSE(common::perch_alive(id)) << id;
  }
  EXPECT_FALSE(util::exists(home() / "up"));
  EXPECT_FALSE(util::exists(root() / ".registry"));
  EXPECT_TRUE(fs::is_empty(root()));
}

// A listener written with Python's socket module, registered by hand: the
// delivery's frame decodes there to the same payload.
// The sender line, the rest of the payload as hex, and how many bytes came
// after the frame.
constexpr const char* kPythonListenerReport = R"(
sender, _, rest = text.partition("\n")
print(sender)
print(rest.encode("utf-8").hex())
print(len(after))
)";

TEST_F(Delivery, AFrameFromDeliveryIsDecodedByPython) {
  if (!test::PythonPeer::available()) GTEST_SKIP() << "python3 is not available";
  test::PythonPeer peer(test::python_frame_reader(kPythonListenerReport), {});
  const auto port = peer.read_line();
  ASSERT_TRUE(port) << "python printed no port";
  ASSERT_TRUE(common::register_agent("py", "127.0.0.1:" + *port, root()));
  const std::string body = "z\xC3\xBCrich\nline two \xF0\x9F\x90\x8D";
  EXPECT_EQ(deliver_body("py", "vurn-sender", body).road, Road::listener);
  std::string hex;
  for (unsigned char c : body + "\n") hex += fmt_hex(c);
  EXPECT_EQ(peer.read_line(), "__REPLY_TO__:vurn-sender");
  EXPECT_EQ(peer.read_line(), hex);
  EXPECT_EQ(peer.read_line(), "0");  // one frame, then the end of the stream
  EXPECT_EQ(peer.wait(), 0);
  EXPECT_TRUE(test::spooled("py").empty());
}

}  // namespace
}  // namespace vurn
