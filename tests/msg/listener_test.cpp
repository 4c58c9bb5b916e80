#include "msg/listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "msg/protocol.h"
#include "msg/registry.h"
#include "msg/spool.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "support/elapsed.h"
#include "support/eventually.h"
#include "support/os_probe.h"
#include "support/python_peer.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/process.h"

namespace vurn::common {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using test::ms_since;
using test::TempHomeTest;
using util::IoErrorKind;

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
  EXPECT_EQ((*r)->payload(), "__REPLY_TO__:x\nhi\n");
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
    EXPECT_EQ((*r)->payload(), body);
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
  EXPECT_EQ((*r)->payload(), "after\n");
}

// Calls `blocking_until` with its own cap until something comes or `limit` passes.
std::optional<PerchListener::Received> next_result(PerchListener& l, std::chrono::seconds limit) {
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
    EXPECT_EQ((*r)->payload(), "meanwhile\n") << c.name;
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
  // Two peers are accepted before they send; their frames arrive (and the
  // peers close) while the caller does something else for longer than the
  // frame deadline (a slow print). The next call hands one out, the release
  // keeps the other.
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
  first.close();
  second.close();
  std::this_thread::sleep_for(FRAME_READ_LIMIT);
  auto r = l.blocking_until(Clock::now() + 1s);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(*r) << r->error().message;
  const std::string got = (*r)->payload();
  EXPECT_TRUE(got == "first\n" || got == "second\n") << got;
  (*r)->kept();
  EXPECT_EQ(l.release(), 1u);
  const auto rows = peek_all("busy", vurnery_dir().value());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_NE((*rows)[0].body + "\n", got);
}

// The sender saw its frame refused: the take-back byte, or a reset.
bool refused(util::PeerEnd end) {
  return end == util::PeerEnd::answered || end == util::PeerEnd::reset;
}

// A sender the way this version delivers: writes its frame, waits for the
// listener's end, then closes in order; `then_reset` takes the frame back
// instead, as a sender does that saw the end too late. `close_after` holds
// the close back.
std::future<util::PeerEnd> waiting_sender(const PerchListener& l, std::string from,
                                          std::string body, std::chrono::milliseconds wait = 5s,
                                          bool then_reset = false,
                                          std::chrono::milliseconds close_after = 0ms) {
  return std::async(std::launch::async, [address = l.address(), from = std::move(from),
                                         body = std::move(body), wait, then_reset, close_after] {
    auto conn = util::connect_to(address, 5s);
    if (!conn || !write_message(*conn, from, body)) return util::PeerEnd::reset;
    const util::PeerEnd end = util::await_peer_end(*conn, wait);
    std::this_thread::sleep_for(close_after);
    if (end == util::PeerEnd::ended && !then_reset) {
      conn->close();
    } else {
      take_back_frame(*conn);
    }
    return end;
  });
}

// A sender of the version before: writes its frame, ends its own side and
// waits for the listener's close; an orderly close is its "delivered".
std::future<util::PeerEnd> half_closing_sender(const PerchListener& l, std::string body) {
  return std::async(std::launch::async, [address = l.address(), body = std::move(body)] {
    auto conn = util::connect_to(address, 5s);
    if (!conn || !write_message(*conn, "", body) || !util::shutdown_send(*conn))
      return util::PeerEnd::reset;
    return util::await_peer_end(*conn, 10s);
  });
}

// An older sender: writes its frame and closes at once.
void closing_sender(const PerchListener& l, std::string_view from, std::string_view body) {
  auto conn = util::connect_to(l.address(), 5s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(write_message(*conn, from, body));
}

TEST_F(Listener, HandsOutAFrameOnlyOnceItsSenderLetGoOfIt) {
  struct Case {
    const char* name;
    std::function<std::future<util::PeerEnd>(const PerchListener&)> send;
    bool handed_out;
    util::PeerEnd sender_saw;
  };
  const std::vector<Case> cases = {
      {"waits for the end, then closes",
       [](const PerchListener& l) { return waiting_sender(l, "a", "m"); }, true,
       util::PeerEnd::ended},
      {"waits for the end, then resets",
       [](const PerchListener& l) { return waiting_sender(l, "a", "m", 5s, true); }, false,
       util::PeerEnd::ended},
      {"gives up before the end",
       [](const PerchListener& l) { return waiting_sender(l, "a", "m", 0ms); }, false,
       util::PeerEnd::still_open},
      {"ends its side after the frame and waits for the close",
       [](const PerchListener& l) { return half_closing_sender(l, "m"); }, true,
       util::PeerEnd::ended},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto l = make_listener("hs-" + std::to_string(n++));
    auto sender = c.send(l);
    // The sender that gives up at once has reset before the first look.
    if (c.sender_saw == util::PeerEnd::still_open) sender.wait();
    auto r = next_result(l, c.handed_out ? 20s : 2s);
    if (c.handed_out) {
      ASSERT_TRUE(r.has_value() && *r) << c.name;
      EXPECT_TRUE((*r)->payload().ends_with("m\n")) << c.name;
      (*r)->kept();
    } else {
      EXPECT_FALSE(r.has_value()) << c.name << ": a frame its sender took back was handed out";
    }
    EXPECT_EQ(sender.get(), c.sender_saw) << c.name;
    EXPECT_TRUE(
        peek_all(l.id(), vurnery_dir().value()).value_or(std::vector<SpooledMessage>{1}).empty())
        << c.name;
  }
}

TEST_F(Listener, AFrameNotKeptResetsTheSenderThatWaitsForTheClose) {
  // A sender of the version before: frame, its own end, then it waits for
  // the listener's close. Both are there before the listener looks.
  auto l = make_listener("not-kept");
  auto conn = send_raw(l, std::string("\x00\x00\x00\x02", 4) + "x\n");
  ASSERT_TRUE(util::shutdown_send(conn));
  std::this_thread::sleep_for(50ms);
  {
    auto r = next_result(l, 20s);
    ASSERT_TRUE(r.has_value() && *r);
  }  // the delivery goes without `kept`
  EXPECT_TRUE(refused(util::await_peer_end(conn, 5s)));
}

TEST_F(Listener, EndsItsSideForOneWaitingFrameAtATime) {
  auto l = make_listener("one-at-a-time");
  auto a = send_raw(l, std::string("\x00\x00\x00\x02", 4) + "a\n");
  auto b = send_raw(l, std::string("\x00\x00\x00\x02", 4) + "b\n");
  // Neither closes while the call runs: it ends its side for one of them.
  const auto start = Clock::now();
  EXPECT_FALSE(l.blocking_until(Clock::now() + 100ms).has_value());
  const bool within_turn = Clock::now() - start < ACK_TURN;
  const auto ended = [](const util::Socket& s) {
    char c;
    const auto n = util::read_available(s, &c, 1);
    return !n && n.error().kind == IoErrorKind::unexpected_eof;
  };
  const bool a_first = ended(a);
  util::Socket& first = a_first ? a : b;
  util::Socket& other = a_first ? b : a;
  ASSERT_TRUE(a_first || ended(b));
  // (A machine too busy to end the call within the turn moves on to the other.)
  if (within_turn) {
    EXPECT_FALSE(ended(other));
  }
  first.close();
  auto r = l.blocking_until(Clock::now() + 5s);
  ASSERT_TRUE(r.has_value() && *r);
  EXPECT_EQ((*r)->payload(), a_first ? "a\n" : "b\n");
  (*r)->kept();
  // Now the other one's turn.
  EXPECT_FALSE(l.blocking_until(Clock::now() + 300ms).has_value());
  EXPECT_TRUE(ended(other));
  other.close();
  r = l.blocking_until(Clock::now() + 5s);
  ASSERT_TRUE(r.has_value() && *r);
  EXPECT_EQ((*r)->payload(), a_first ? "b\n" : "a\n");
}

TEST_F(Listener, ASenderThatNeverClosesAfterTheEndIsGivenUpAndSeesTheReset) {
  auto l = make_listener("never-closes");
  auto conn = send_raw(l, std::string("\x00\x00\x00\x02", 4) + "x\n");
  const auto start = Clock::now();
  auto r = next_result(l, std::chrono::duration_cast<std::chrono::seconds>(ACK_CLOSE_LIMIT) + 20s);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind, IoErrorKind::timed_out) << r->error().message;
  EXPECT_GE(Clock::now() - start, ACK_CLOSE_LIMIT - 500ms);
  // Reading the end this late, the sender also finds the reset: it keeps
  // the message itself. (Wine sends no reset: there it would read as taken.)
  if (!test::under_wine()) {
    EXPECT_EQ(util::await_peer_end(conn, 2s), util::PeerEnd::reset);
  }
}

TEST_F(Listener, DivertKeepsWhatSendersLeftToItAndRefusesTheRest) {
  auto l = make_listener("divert");
  std::vector<std::string> kept;
  const FrameKeeper keep = [&](const std::string& payload) {
    kept.push_back(payload);
    return payload != "refused\n";
  };
  closing_sender(l, "a", "left behind");
  auto waiting = waiting_sender(l, "b", "waits", 10s);
  auto refused_sender = half_closing_sender(l, "refused");
  const auto start = Clock::now();
  // As a caller does between the rows it shows.
  (void)test::eventually(
      20s,
      [&] {
        if (waiting.wait_for(0s) == std::future_status::ready &&
            refused_sender.wait_for(0s) == std::future_status::ready && kept.size() >= 2)
          return true;
        l.divert_waiting(keep);
        return false;
      },
      5ms);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"__REPLY_TO__:a\nleft behind\n", "refused\n"}));
  // The waiting sender is refused at once, not after its wait.
  EXPECT_TRUE(refused(waiting.get()));
  EXPECT_LT(Clock::now() - start, 5s);
  // The frame the keeper refused: its sender, waiting for the close, is refused.
  EXPECT_TRUE(refused(refused_sender.get()));
  EXPECT_FALSE(next_result(l, 1s).has_value());
}

TEST_F(Listener, ReleaseKeepsWhatSendersLeftToItAndRefusesTheRest) {
  // Kept in the spool, senders with them: frames whose senders closed after
  // writing, and one whose sender closes only after the listener's end.
  // Refused: a sender still waiting for that end, a silent peer, a frame
  // that cannot be read.
  lay_record("rel-spool", sample_record("rel-spool"));
  auto l = make_listener("rel-spool");
  auto late_close = waiting_sender(l, "c", "late", 5s, false, 500ms);
  // The listener ends its side for it; its close is still to come.
  EXPECT_FALSE(l.blocking_until(Clock::now() + 200ms).has_value());
  closing_sender(l, "a", "one");
  closing_sender(l, "", "two");
  auto refused_sender = waiting_sender(l, "d", "refused", 10s);
  send_raw(l, "\x00\x00\x00\x02\xC3\x28"s);  // not UTF-8, closed
  auto silent = send_raw(l, "");
  std::this_thread::sleep_for(100ms);

  const auto start = Clock::now();
  l.release();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(late_close.get(), util::PeerEnd::ended);
  EXPECT_TRUE(refused(refused_sender.get()));

  const auto rows = peek_all("rel-spool", vurnery_dir().value());
  ASSERT_TRUE(rows);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& row : *rows) got.emplace_back(row.from_id, row.body);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"", "two"}, {"a", "one"}, {"c", "late"}}));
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
  EXPECT_EQ((*r)->payload(), "still here\n");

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
  EXPECT_TRUE((*r)->payload() == expected);
}

}  // namespace
}  // namespace vurn::common
