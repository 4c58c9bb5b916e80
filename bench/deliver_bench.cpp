// The cost of one delivery to a listening perch (registry look-up, connect,
// one frame, close) against a bare path of plain C calls that does the same
// road: one SQLite open and select of the address, a connect, one write and
// a close, with no pragmas, no schema statement, no time-outs, no id check
// and no address check. And the cost of a delivery that falls back to the
// spool because no listener is registered.
//
// A thread in this process stands in for the listener: it accepts each
// connection, reads its one frame, ends its side (a listener's answer that it
// holds the frame), reads on to the sender's close and closes. Both paths
// send to it; the bare one closes after its write without waiting.
// Counters: vurn_us, bare_us (medians per call) and ratio.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "msg/delivery.h"
#include "msg/registry.h"
#include "msg/spool.h"
#include "store/vurnery.h"
#include "util/env.h"
#include "util/net.h"
#include "util/path.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;
using namespace vurn;
using bench::median;
using bench::time_ns;

constexpr int kDeliveries = 5000;
constexpr int kFallbacks = 2000;
const std::string kBody = "a message of ordinary length, one line, the kind agents send each other";

// ---- the stand-in listener ----

struct Acceptor {
  Acceptor() {
    listener = util::bind_loopback_listener().value();
    address = util::local_address(listener).value();
    thread = std::thread([this] { run(); });
  }
  ~Acceptor() {
    stop = true;
    // Wake the blocking accept with one last connection.
    (void)util::connect_to(address, std::chrono::seconds(2));
    thread.join();
  }
  static bool read_exact(int c, char* out, std::size_t n) {
    for (std::size_t got = 0; got < n;) {
      const ssize_t r = ::read(c, out + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  void run() {
    const int fd = static_cast<int>(listener.native());
    std::vector<char> buf(1 << 16);
    while (!stop) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      unsigned char head[4];
      if (read_exact(c, reinterpret_cast<char*>(head), 4)) {
        const std::size_t n = std::size_t(head[0]) << 24 | std::size_t(head[1]) << 16 |
                              std::size_t(head[2]) << 8 | head[3];
        if (n <= buf.size() && read_exact(c, buf.data(), n)) ::shutdown(c, SHUT_WR);
      }
      while (::read(c, buf.data(), buf.size()) > 0) {
      }
      ::close(c);
    }
  }
  util::Socket listener;
  std::string address;
  std::thread thread;
  std::atomic<bool> stop{false};
};

// ---- the bare path ----

void bare_deliver(const std::string& registry, const char* id, const std::string& sender,
                  const std::string& body) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(registry.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT address FROM agents WHERE id = ?1", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, id, -1, SQLITE_STATIC);
  char address[64] = {};
  if (sqlite3_step(st) == SQLITE_ROW)
    std::strncpy(address, reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                 sizeof address - 1);
  sqlite3_finalize(st);
  sqlite3_close(db);

  char* colon = std::strrchr(address, ':');
  if (!colon) return;
  *colon = '\0';
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(colon + 1)));
  inet_pton(AF_INET, address, &a.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string frame(4, '\0');
    frame += "__REPLY_TO__:" + sender + "\n" + body + "\n";
    const std::uint32_t n = htonl(static_cast<std::uint32_t>(frame.size() - 4));
    std::memcpy(frame.data(), &n, 4);
    (void)::write(fd, frame.data(), frame.size());
  }
  ::close(fd);
}

// ---- set-up and timing ----

struct Home {
  Home() {
    dir = bench::fresh_home("vurn-deliver-bench-");
    root = common::vurnery_dir().value();
    registry = util::to_utf8(root / ".registry");
  }
  ~Home() { fs::remove_all(dir); }
  fs::path dir, root;
  std::string registry;
};

void BM_deliver_to_listener(benchmark::State& state) {
  for (auto _ : state) {
    Home home;
    Acceptor acceptor;
    (void)common::register_agent("vurn-target", acceptor.address, home.root);
    (void)common::register_agent("bare-target", acceptor.address, home.root);
    std::vector<double> vurn_ns, bare_ns;
    long framed = 0;
    double total = 0;
    for (int i = 0; i < kDeliveries; ++i) {
      // Alternate which goes first, so neither always meets a warm cache.
      auto v = [&] {
        vurn_ns.push_back(time_ns([&] {
          framed +=
              deliver_body("vurn-target", "sender", kBody).road == DeliveryOutcome::Road::listener;
        }));
        total += vurn_ns.back();
      };
      auto b = [&] {
        bare_ns.push_back(
            time_ns([&] { bare_deliver(home.registry, "bare-target", "sender", kBody); }));
      };
      if (i % 2 == 0) {
        v();
        b();
      } else {
        b();
        v();
      }
    }
    if (framed != kDeliveries) state.SkipWithError("a delivery did not reach the listener");
    if (common::pending_count("vurn-target", home.root).value_or(-1) != 0)
      state.SkipWithError("a delivery was spooled");
    state.SetIterationTime(total / 1e9 / kDeliveries);
    const double vm = median(vurn_ns), bm = median(bare_ns);
    state.counters["vurn_us"] = vm / 1000;
    state.counters["bare_us"] = bm / 1000;
    state.counters["ratio"] = vm / bm;
  }
}

void BM_deliver_fallback_to_spool(benchmark::State& state) {
  for (auto _ : state) {
    Home home;
    (void)common::registry_open(home.root);  // the registry exists, the target has no row
    std::vector<double> ns;
    for (int i = 0; i < kFallbacks; ++i)
      ns.push_back(time_ns([&] { (void)deliver_body("absent", "sender", kBody); }));
    if (common::pending_count("absent", home.root).value_or(-1) != kFallbacks)
      state.SkipWithError("a fallback was lost");
    double total = 0;
    for (double x : ns) total += x;
    state.SetIterationTime(total / 1e9 / kFallbacks);
    state.counters["vurn_us"] = median(ns) / 1000;
  }
}

}  // namespace

BENCHMARK(BM_deliver_to_listener)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_deliver_fallback_to_spool)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
