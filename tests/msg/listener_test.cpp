#include "msg/listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "msg/protocol.h"
#include "msg/registry.h"
#include "msg/spool.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "support/python_peer.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/process.h"

namespace vurn::common {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using test::TempHomeTest;
using util::IoErrorKind;

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

PerchListener make_listener(std::string_view id, std::chrono::milliseconds cap = 500ms) {
  auto l = PerchListener::make(id, cap);
  if (!l) throw std::runtime_error(l.error());
  return std::move(*l);
}

// Connects to the listener and sends `bytes` raw, keeping the connection open.
util::Socket send_raw(const PerchListener& l, std::string_view bytes) {
  auto conn = util::connect_to(l.address(), 5s);
  if (!conn) throw std::runtime_error(conn.error().message);
  if (!bytes.empty() && !util::write_all(*conn, bytes, 5s)) throw std::runtime_error("write");
  return std::move(*conn);
}

class Listener : public TempHomeTest {};

// Writes `info` as the record of perch `id`, creating its directory.
void lay_record(std::string_view id, const InfoJson& info) {
  fs::create_directories(perch_dir(id).value());
  ASSERT_TRUE(write_info(perch_dir(id).value(), info));
}

InfoJson sample_record(std::string_view id) {
  InfoJson info = InfoJson::make(id, "listen", util::current_pid(), "sid-1", PerchState::Live, 4242,
                                 "/some/where");
  info.agent_id = "agent-7";
  return info;
}

TEST_F(Listener, RegistersItsLoopbackAddress) {
  auto l = make_listener("alpha");
  EXPECT_EQ(l.id(), "alpha");
  ASSERT_TRUE(l.address().starts_with("127.0.0.1:")) << l.address();
  const std::string port = l.address().substr(10);
  ASSERT_FALSE(port.empty());
  EXPECT_NE(port.front(), '0');
  EXPECT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << port;
  EXPECT_EQ(lookup_address("alpha", vurnery_dir().value()), l.address());
  EXPECT_EQ(lookup_pid("alpha", vurnery_dir().value()), util::current_pid());
  // The constructor writes no record and no marker.
  EXPECT_FALSE(util::exists(info_file("alpha").value()));
}

TEST_F(Listener, RefusesAnIdThatIsNotOnePathComponent) {
  for (const char* id : {"", ".", "..", "a/b", "../up", "c:x"}) {
    const auto l = PerchListener::make(id, 500ms);
    ASSERT_FALSE(l) << id;
    EXPECT_EQ(l.error(), validate_perch_id(id).error().display());
    EXPECT_TRUE(l.error().starts_with("invalid perch id '"s + id + "': ")) << l.error();
  }
  EXPECT_FALSE(util::exists(vurnery_dir().value() / ".registry"));
}

TEST(ListenerAcceptTimeout, KeepsWholeMillisecondsAndClampsTo32Bits) {
  struct Case {
    std::chrono::milliseconds in;
    std::int32_t out;
  } cases[] = {
      {500ms, 500},
      {0ms, 0},
      {std::chrono::milliseconds(2'147'483'647), 2'147'483'647},
      {std::chrono::milliseconds(2'147'483'648LL), 2'147'483'647},
      {std::chrono::milliseconds(std::chrono::hours(24 * 365)), 2'147'483'647},
      {std::chrono::milliseconds(-5), -5},
      {std::chrono::milliseconds(-3'000'000'000LL), -2'147'483'647 - 1},
  };
  for (const auto& c : cases) EXPECT_EQ(accept_timeout_ms(c.in), c.out) << c.in.count();
}

TEST_F(Listener, BlockingUntilWaitsOnceForTheSoonerOfDeadlineAndCap) {
  struct Case {
    const char* name;
    std::chrono::milliseconds cap;
    std::chrono::milliseconds deadline_in;  // from now; negative is in the past
    long long at_least_ms, under_ms;
  } cases[] = {
      // Each bound lies far above what the wait takes on a loaded machine
      // and far below the wait it would be if the other limit ruled.
      {"deadline before cap", 30s, 100ms, 90, 10000},
      {"deadline passed", 30s, -50ms, 0, 10000},
      {"cap before deadline", 150ms, 60s, 140, 10000},
      {"huge cap, near deadline", std::chrono::milliseconds(3'000'000'000LL), 100ms, 90, 10000},
      {"zero cap", 0ms, 60s, 0, 10000},
  };
  for (const auto& c : cases) {
    auto lc = make_listener(std::string("timing-") + std::to_string(c.cap.count()), c.cap);
    const auto start = Clock::now();
    const auto r = lc.blocking_until(start + c.deadline_in);
    const auto waited = ms_since(start);
    EXPECT_FALSE(r.has_value()) << c.name;
    EXPECT_GE(waited, c.at_least_ms) << c.name;
    EXPECT_LT(waited, c.under_ms) << c.name;
  }
}

TEST_F(Listener, BlockingUntilReturnsAFrameSentBeforeTheCall) {
  auto l = make_listener("recv");
  {
    auto conn = util::connect_to(l.address(), 5s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(write_message(*conn, "x", "hi"));
  }
  const auto start = Clock::now();
  const auto r = l.blocking_until(start + 60s);
  EXPECT_LT(ms_since(start), 2000);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(*r) << r->error().message;
  EXPECT_EQ(**r, "__REPLY_TO__:x\nhi\n");
}

TEST_F(Listener, BlockingUntilReadsQueuedSendersOnePerCallInOrder) {
  auto l = make_listener("queue");
  for (const char* body : {"one", "two", "three"}) {
    auto conn = util::connect_to(l.address(), 5s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(write_message(*conn, "", body));
  }
  for (const char* body : {"one\n", "two\n", "three\n"}) {
    const auto r = l.blocking_until(Clock::now() + 5s);
    ASSERT_TRUE(r.has_value() && *r) << body;
    EXPECT_EQ(**r, body);
  }
  EXPECT_FALSE(l.blocking_until(Clock::now()).has_value());
}

TEST_F(Listener, BlockingUntilReturnsTheReadErrorOfABadFrame) {
  struct Case {
    const char* name;
    std::string wire;
    IoErrorKind kind;
    std::string message;  // exact, or a part of it
  } cases[] = {
      {"too large", "\x01\x00\x00\x01"s, IoErrorKind::invalid_data,
       "Message too large: 16777217 bytes"},
      {"closed inside the length", "\x00\x00"s, IoErrorKind::unexpected_eof, "end of stream"},
      {"closed inside the payload",
       "\x00\x00\x00\x09"
       "abc"s,
       IoErrorKind::unexpected_eof, "end of stream"},
      {"not UTF-8", "\x00\x00\x00\x02\xC3\x28"s, IoErrorKind::invalid_data, "UTF-8"},
  };
  auto l = make_listener("bad-frames");
  for (const auto& c : cases) {
    send_raw(l, c.wire);  // closed at once
    const auto r = l.blocking_until(Clock::now() + 5s);
    ASSERT_TRUE(r.has_value()) << c.name;
    ASSERT_FALSE(*r) << c.name;
    EXPECT_EQ(r->error().kind, c.kind) << c.name;
    EXPECT_NE(r->error().message.find(c.message), std::string::npos)
        << c.name << ": " << r->error().message;
  }
  // The listener goes on taking good frames after bad ones.
  {
    auto conn = util::connect_to(l.address(), 5s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(write_message(*conn, "", "after"));
  }
  const auto r = l.blocking_until(Clock::now() + 5s);
  ASSERT_TRUE(r.has_value() && *r);
  EXPECT_EQ(**r, "after\n");
}

// Calls `blocking_until` with its own cap until something comes or `limit` passes.
std::optional<std::expected<std::string, util::IoError>> next_result(PerchListener& l,
                                                                     std::chrono::seconds limit) {
  const auto give_up = Clock::now() + limit;
  while (Clock::now() < give_up) {
    if (auto r = l.blocking_until(give_up)) return r;
  }
  return std::nullopt;
}

// Writes `frame` to a new connection a byte at a time, `gap` apart, until it
// is all out, the listener closes the connection, or `stop` is set.
class Trickler {
 public:
  Trickler(const PerchListener& l, std::string frame, std::chrono::milliseconds gap)
      : conn_(send_raw(l, "")), thread_([this, frame = std::move(frame), gap] {
          for (char c : frame) {
            if (stop_ || !util::write_all(conn_, std::string_view(&c, 1), 5s)) return;
            std::this_thread::sleep_for(gap);
          }
        }) {}
  ~Trickler() {
    stop_ = true;
    thread_.join();
  }

 private:
  util::Socket conn_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(Listener, ASlowPeerGetsOneDeadlineAndHoldsUpNobody) {
  // A local process connects and sends nothing, or trickles its frame a byte
  // at a time for far longer than the limit, keeping the connection open.
  // Either way its frame ends with a time-out FRAME_READ_LIMIT after the
  // accept, and a sender coming meanwhile is read at once.
  struct Case {
    const char* name;
    std::string trickled;  // empty: a silent peer
  } cases[] = {
      {"silent", ""},
      {"trickling", "\x00\x00\x01\x00"s + std::string(256, 't')},
  };
  for (const auto& c : cases) {
    auto l = make_listener(std::string("slow-") + c.name);
    std::optional<util::Socket> silent;
    std::optional<Trickler> trickler;
    if (c.trickled.empty()) {
      silent = send_raw(l, "");
    } else {
      trickler.emplace(l, c.trickled, 100ms);
    }
    const auto start = Clock::now();
    EXPECT_FALSE(l.blocking_until(start + 300ms).has_value()) << c.name;  // it is accepted
    {
      auto conn = util::connect_to(l.address(), 5s);
      ASSERT_TRUE(conn);
      ASSERT_TRUE(write_message(*conn, "", "meanwhile"));
    }
    auto r = next_result(l, 20s);
    ASSERT_TRUE(r.has_value() && *r) << c.name;
    EXPECT_EQ(**r, "meanwhile\n") << c.name;
    EXPECT_LT(ms_since(start), FRAME_READ_LIMIT.count() - 1000) << c.name;

    r = next_result(l, 20s);
    const auto waited = ms_since(start);
    ASSERT_TRUE(r.has_value()) << c.name;
    ASSERT_FALSE(*r) << c.name;
    EXPECT_EQ(r->error().kind, IoErrorKind::timed_out) << c.name << ": " << r->error().message;
    EXPECT_GE(waited, FRAME_READ_LIMIT.count() - 500) << c.name;
    EXPECT_LT(waited, FRAME_READ_LIMIT.count() + 5000) << c.name;
  }
}

TEST_F(Listener, AFrameThatCameWhileTheListenerWasBusyIsReadNotTimedOut) {
  // Two peers are accepted before they send; their frames arrive while the
  // caller does something else for longer than the frame deadline (a slow
  // print, a slow spool write). The next call reads one, the release keeps
  // the other.
  auto l = make_listener("busy");
  auto first = send_raw(l, "");
  auto second = send_raw(l, "");
  const auto start = Clock::now();
  while (Clock::now() - start < 1s)
    EXPECT_FALSE(l.blocking_until(Clock::now() + 100ms).has_value());
  ASSERT_TRUE(util::write_all(first,
                              "\x00\x00\x00\x06"
                              "first\n"s,
                              5s));
  ASSERT_TRUE(util::write_all(second,
                              "\x00\x00\x00\x07"
                              "second\n"s,
                              5s));
  std::this_thread::sleep_for(FRAME_READ_LIMIT);
  const auto r = l.blocking_until(Clock::now() + 1s);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(*r) << r->error().message;
  EXPECT_TRUE(**r == "first\n" || **r == "second\n") << **r;
  EXPECT_EQ(l.release(), 1u);
  const auto rows = peek_all("busy", vurnery_dir().value());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_NE((*rows)[0].body + "\n", **r);
}

TEST_F(Listener, ReleaseSpoolsEveryFrameThatReachedIt) {
  // Frames read but not handed out, frames still waiting in the backlog and
  // a frame that is still arriving all go into the perch's spool with their
  // senders; frames that cannot be read are dropped, and a silent peer is
  // given up after its deadline.
  lay_record("rel-spool", sample_record("rel-spool"));
  auto l = make_listener("rel-spool");
  const auto send = [&](std::string_view from, std::string_view body) {
    auto conn = util::connect_to(l.address(), 5s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(write_message(*conn, from, body));
  };
  send("a", "one");
  send("", "two");
  auto r = l.blocking_until(Clock::now() + 5s);
  ASSERT_TRUE(r.has_value() && *r);
  EXPECT_EQ(**r, "__REPLY_TO__:a\none\n");  // "two" may be read already, not handed out
  send("b", "three\nlines");
  send_raw(l, "\x00\x00\x00\x02\xC3\x28"s);  // not UTF-8, closed
  auto silent = send_raw(l, "");
  const std::string late_payload = format_payload("c", "late");
  const std::string late = std::string(3, '\0') + char(late_payload.size()) + late_payload;
  Trickler trickler(l, late, 20ms);

  const auto start = Clock::now();
  EXPECT_EQ(l.release(), 3u);
  const auto took = ms_since(start);
  EXPECT_LT(took, FRAME_READ_LIMIT.count() + 3000);

  const auto rows = peek_all("rel-spool", vurnery_dir().value());
  ASSERT_TRUE(rows);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& row : *rows) got.emplace_back(row.from_id, row.body);
  std::sort(got.begin() + 1, got.end());  // the trickled frame may finish before the backlog
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"", "two"}, {"b", "three\nlines"}, {"c", "late"}}));
  EXPECT_TRUE(util::exists(perch_dir("rel-spool").value() / ".has-messages"));
  EXPECT_FALSE(lookup_address("rel-spool", vurnery_dir().value()));
  EXPECT_EQ(read_info(perch_dir("rel-spool").value())->pid, PidValue::text("BUSY"));
  EXPECT_FALSE(util::connect_to(l.address(), 2s));
  EXPECT_EQ(l.release(), 0u);  // once only
}

TEST_F(Listener, ReleaseRemovesTheRowAndMarksTheRecordBusy) {
  const InfoJson before = sample_record("rel");
  lay_record("rel", before);
  {
    auto l = make_listener("rel");
  }
  EXPECT_FALSE(lookup_address("rel", vurnery_dir().value()));
  const auto text = util::read_file(info_file("rel").value());
  ASSERT_TRUE(text);
  InfoJson expected = before;
  expected.pid = PidValue::text("BUSY");
  EXPECT_EQ(*text, serialize_info(expected));
  EXPECT_EQ(text->find('\n'), std::string::npos);
}

TEST_F(Listener, ReleaseWithoutAReadableRecordChangesNoFile) {
  struct Case {
    const char* name;
    std::optional<std::string> raw;  // the record file's content; none: no file
  } cases[] = {
      {"no record", std::nullopt},
      {"malformed", R"({"vurn_id":"x","pid":)"},
      {"unknown state",
       R"({"vurn_id":"x","started":"s","mode":"m","pid":1,"session_id":"","state":"idle"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "norec-" + std::to_string(n++);
    fs::create_directories(perch_dir(id).value());
    if (c.raw) {
      ASSERT_TRUE(util::write_file(info_file(id).value(), *c.raw));
    }
    {
      auto l = make_listener(id);
    }
    EXPECT_FALSE(lookup_address(id, vurnery_dir().value())) << c.name;
    if (c.raw) {
      EXPECT_EQ(util::read_file(info_file(id).value()).value_or("?"), *c.raw) << c.name;
    } else {
      EXPECT_FALSE(util::exists(info_file(id).value())) << c.name;
      EXPECT_TRUE(fs::is_empty(perch_dir(id).value())) << c.name;
    }
  }
}

TEST_F(Listener, DisarmedReleaseLeavesRowAndRecordAlone) {
  const InfoJson before = sample_record("dis");
  lay_record("dis", before);
  std::string address;
  {
    auto l = make_listener("dis");
    EXPECT_FALSE(l.disarmed());
    l.set_disarmed(true);
    address = l.address();
  }
  EXPECT_EQ(lookup_address("dis", vurnery_dir().value()), address);
  EXPECT_EQ(read_info(perch_dir("dis").value()), before);
  // The port is closed all the same.
  EXPECT_FALSE(util::connect_to(address, 2s));
}

TEST_F(Listener, MovedFromListenerReleasesNothing) {
  const InfoJson before = sample_record("mv");
  lay_record("mv", before);
  std::optional<PerchListener> kept;
  {
    auto l = make_listener("mv");
    kept.emplace(std::move(l));
  }  // the moved-from handle ends here
  EXPECT_TRUE(lookup_address("mv", vurnery_dir().value()));
  EXPECT_EQ(read_info(perch_dir("mv").value()), before);
  {
    auto conn = util::connect_to(kept->address(), 5s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(write_message(*conn, "", "still here"));
  }
  const auto r = kept->blocking_until(Clock::now() + 5s);
  ASSERT_TRUE(r.has_value() && *r);
  EXPECT_EQ(**r, "still here\n");

  // Assigning over a live listener releases the one it held.
  auto other = make_listener("mv-other");
  *kept = std::move(other);
  EXPECT_FALSE(lookup_address("mv", vurnery_dir().value()));
  EXPECT_EQ(read_info(perch_dir("mv").value())->pid, PidValue::text("BUSY"));
  EXPECT_TRUE(lookup_address("mv-other", vurnery_dir().value()));
  kept.reset();
  EXPECT_FALSE(lookup_address("mv-other", vurnery_dir().value()));
}

TEST(ListenerMarkBusy, RewritesOnlyThePid) {
  test::TempDir dir;
  const fs::path path = dir.path() / "info.json";
  const InfoJson before = sample_record("mb");
  ASSERT_TRUE(util::write_file(path, serialize_info(before)));
  mark_busy(path);
  InfoJson expected = before;
  expected.pid = PidValue::text("BUSY");
  EXPECT_EQ(util::read_file(path).value_or(""), serialize_info(expected));
  mark_busy(dir.path() / "missing.json");
  EXPECT_FALSE(util::exists(dir.path() / "missing.json"));
}

// A sender written with Python's socket module finds the listener through
// the registry file and writes one frame to it.
constexpr const char* kPythonRegistrySender = R"(
import socket, sqlite3, struct, sys
db = sqlite3.connect(sys.argv[1])
(address,) = db.execute("SELECT address FROM agents WHERE id = ?", (sys.argv[2],)).fetchone()
db.close()
host, port = address.rsplit(":", 1)
data = ("__REPLY_TO__:py\n" + "z\u00fcrich \u2603\n" * 5000).encode("utf-8")
with socket.create_connection((host, int(port)), timeout=20) as s:
    s.sendall(struct.pack(">I", len(data)) + data)
)";

TEST_F(Listener, FrameFromPythonReachesARegisteredListener) {
  if (!test::PythonPeer::available()) GTEST_SKIP() << "python3 is not available";
  auto l = make_listener("py-target");
  test::PythonPeer peer(kPythonRegistrySender,
                        {(vurnery_dir().value() / ".registry").string(), "py-target"});
  // Python may take a while to start on a loaded machine.
  const auto r = next_result(l, 60s);
  EXPECT_EQ(peer.wait(), 0);
  ASSERT_TRUE(r.has_value()) << "python never connected";
  ASSERT_TRUE(*r) << r->error().message;
  std::string expected = "__REPLY_TO__:py\n";
  for (int i = 0; i < 5000; ++i) expected += "z\xC3\xBCrich \xE2\x98\x83\n";
  EXPECT_TRUE(**r == expected);
}

}  // namespace
}  // namespace vurn::common
