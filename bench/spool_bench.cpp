// The spool's cost per call against a bare loop of SQLite C calls that does
// the same work: the same open, pragmas, schema and migration statements, the
// same statement and the same close, with no wrapper, no error values, no
// perch-id check, no directory check and no flag file.
//
// Each benchmark runs vurn and the bare loop interleaved on two spools side by
// side in one data home, timing every call, and reports the median of each and
// their ratio as counters (vurn_us, bare_us, ratio).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "msg/spool.h"
#include "store/vurnery.h"
#include "util/env.h"
#include "util/path.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;
using namespace vurn;
using bench::median;
using bench::time_ns;

// Rows put into each spool by fill and the number of rounds in BM_spool_message; the total checked
// in BM_pending_count assumes every count sees exactly this many waiting rows.
constexpr int kMessages = 10000;
// Counting rounds per side, so a correct BM_pending_count run sums 2 × 1000 × 10000 = 20,000,000.
constexpr int kCounts = 1000;
// Drain rounds per side; each round marks all 10000 rows delivered, so undeliver must run between
// rounds.
constexpr int kDrains = 5;

// The table already holds delivered and deferred, so on every open the two ALTER statements in
// bare_open fail as duplicate columns; their errors are ignored, and each call still pays for
// running them.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// ---- the bare loop ----

sqlite3* bare_open(const std::string& file) {
  sqlite3* db = nullptr;
  // No return code is read anywhere in the bare loop, so a failing call is passed over and the
  // next one runs on whatever state it left.
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA busy_timeout=5000", nullptr, nullptr, nullptr);
  sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  sqlite3_exec(db, "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0", nullptr,
               nullptr, nullptr);
  sqlite3_exec(db, "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0", nullptr,
               nullptr, nullptr);
  return db;
}

// Whole seconds since the epoch, the unit that created_at and ttl_seconds are compared in.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Opens, inserts one row and closes, keeping nothing between calls, so every timed call includes
// the full open.
void bare_spool(const std::string& file, const std::string& from, const std::string& body) {
  sqlite3* db = bare_open(file);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                     "VALUES (?1, ?2, ?3, ?4, 0)",
                     -1, &st, nullptr);
  // SQLITE_TRANSIENT has SQLite copy the text, so the binding does not depend on from and body
  // outliving the step.
  sqlite3_bind_text(st, 1, from.data(), static_cast<int>(from.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 3, now());
  // A ttl of 0 never expires: the count and drain queries treat ttl_seconds <= 0 as always live.
  sqlite3_bind_int64(st, 4, 0);
  sqlite3_step(st);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// Counts undelivered rows with no ttl or whose created_at + ttl_seconds is still at or after now;
// with fill's rows, all ttl 0, that is all 10000.
std::int64_t bare_count(const std::string& file) {
  sqlite3* db = bare_open(file);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR "
                     "created_at + ttl_seconds >= ?1)",
                     -1, &st, nullptr);
  sqlite3_bind_int64(st, 1, now());
  std::int64_t n = 0;
  // If the step yields no row, n stays 0.
  if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

// One connection, three statements: delete expired rows, read every undelivered row in id order,
// then mark each one delivered and return its text.
std::vector<std::string> bare_drain(const std::string& file) {
  sqlite3* db = bare_open(file);
  sqlite3_stmt* st = nullptr;
  // Only rows with a positive ttl can expire; for example created_at 100 with ttl 30 is deleted
  // once now reaches 131.
  sqlite3_prepare_v2(db,
                     "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1",
                     -1, &st, nullptr);
  sqlite3_bind_int64(st, 1, now());
  sqlite3_step(st);
  sqlite3_finalize(st);

  // All rows are read and the SELECT is finalized before the first UPDATE runs, so the updates
  // never interleave with the open read.
  struct Row {
    std::int64_t id;
    std::string from, body;
  };
  std::vector<Row> rows;
  sqlite3_prepare_v2(db,
                     "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC",
                     -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    // The pointers from sqlite3_column_text stay valid only until the next step, so each value is
    // copied into the Row's strings here.
    rows.push_back({sqlite3_column_int64(st, 0),
                    reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                    reinterpret_cast<const char*>(sqlite3_column_text(st, 2))});
  }
  sqlite3_finalize(st);

  std::vector<std::string> texts;
  sqlite3_prepare_v2(db, "UPDATE messages SET delivered = 1 WHERE id = ?1", -1, &st, nullptr);
  for (const Row& r : rows) {
    // Reset lets the one prepared UPDATE run once per row; the new bind replaces the previous id.
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, r.id);
    // A failed update ends the drain: texts holds only the rows marked before it, and the rest
    // stay waiting.
    if (sqlite3_step(st) != SQLITE_DONE) break;
    // A row with a sender becomes a marker line plus the body, e.g. sender "sender" and body "hi"
    // give "__REPLY_TO__:sender\nhi"; an empty sender gives the body alone.
    texts.push_back(r.from.empty() ? r.body : "__REPLY_TO__:" + r.from + "\n" + r.body);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return texts;
}

// ---- set-up ----

// A throwaway data home holding the two spools, "vurn" and "bare".
struct Home {
  // Creates both spool files and their schema before any timing, so no timed call pays for
  // creating a file.
  Home() {
    dir = bench::fresh_home("vurn-bench-");
    root = common::vurnery_dir().value();
    fs::create_directories(root / "bare");
    bare_file = util::to_utf8(root / "bare" / "spool.db");
    (void)common::open_spool("vurn", root);
    // The connection is opened only to lay down the schema, then closed at once.
    sqlite3_close(bare_open(bare_file));
  }
  // Removes the whole data home, both spools included, when each benchmark iteration ends.
  ~Home() { fs::remove_all(dir); }

  // Fills both spools with kMessages waiting rows in one transaction each.
  void fill() {
    // The vurn spool's file is filled through the bare statements too, so both sides start from
    // identical rows.
    for (const std::string& file : {bare_file, util::to_utf8(root / "vurn" / "spool.db")}) {
      sqlite3* db = bare_open(file);
      // One transaction around all 10000 inserts, so they commit once instead of once per row.
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db,
                         "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                         "VALUES (?1, ?2, ?3, 0, 0)",
                         -1, &st, nullptr);
      for (int i = 0; i < kMessages; ++i) {
        const std::string body = body_of(i);
        sqlite3_reset(st);
        // SQLITE_STATIC is enough for the string literal, which lives for the whole program; the
        // body is a local string and so is bound TRANSIENT.
        sqlite3_bind_text(st, 1, "sender", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 2, body.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 3, now());
        sqlite3_step(st);
      }
      sqlite3_finalize(st);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    }
  }

  // Resets every row to waiting on both spools; compare runs it outside the timing, after each
  // round.
  void undeliver() {
    for (const std::string& file : {bare_file, util::to_utf8(root / "vurn" / "spool.db")}) {
      sqlite3* db = bare_open(file);
      sqlite3_exec(db, "UPDATE messages SET delivered = 0", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    }
  }

  // The same i gives the same text on both sides, so both spools store identical bodies.
  static std::string body_of(int i) {
    return "message number " + std::to_string(i) + " with a body of ordinary length";
  }

  fs::path dir, root;
  std::string bare_file;
};

// Runs `vurn_call` and `bare_call` `rounds` times, alternating which goes
// first, with the untimed `between` after each round, and reports both
// medians and their ratio.
template <class V, class B, class N = void (*)()>
void compare(benchmark::State& state, int rounds, V vurn_call, B bare_call, N between = [] {}) {
  // Nanoseconds per call for each side, one sample per round; medians are taken at the end.
  std::vector<double> vurn_ns, bare_ns;
  vurn_ns.reserve(rounds);
  bare_ns.reserve(rounds);
  double total = 0;
  for (int i = 0; i < rounds; ++i) {
    // Even rounds time vurn first and odd rounds the bare loop first, so neither side always runs
    // in the file and cache state the other just left.
    if (i % 2 == 0) {
      vurn_ns.push_back(time_ns([&] { vurn_call(i); }));
      bare_ns.push_back(time_ns([&] { bare_call(i); }));
    } else {
      bare_ns.push_back(time_ns([&] { bare_call(i); }));
      vurn_ns.push_back(time_ns([&] { vurn_call(i); }));
    }
    // Only vurn's time feeds the reported iteration time; the bare time appears only in the
    // counters.
    total += vurn_ns.back();
    between();
  }
  // Mean seconds per vurn call; for example 10000 calls totalling 2e9 ns report 0.0002 s.
  state.SetIterationTime(total / 1e9 / rounds);
  const double v = median(vurn_ns), b = median(bare_ns);
  state.counters["vurn_us"] = v / 1000;
  state.counters["bare_us"] = b / 1000;
  // Above 1 means the median vurn call is slower than the median bare call.
  state.counters["ratio"] = v / b;
}

void BM_spool_message(benchmark::State& state) {
  for (auto _ : state) {
    // Home is built inside the loop, so each iteration starts from empty spools.
    Home home;
    compare(
        state, kMessages,
        [&](int i) {
          // A failed spool marks the run as errored, but the remaining rounds still run.
          if (!common::spool_message("vurn", "sender", Home::body_of(i), home.root)) {
            state.SkipWithError("spool_message failed");
          }
        },
        [&](int i) { bare_spool(home.bare_file, "sender", Home::body_of(i)); });
  }
}

void BM_pending_count(benchmark::State& state) {
  for (auto _ : state) {
    Home home;
    home.fill();
    std::int64_t seen = 0;
    compare(
        state, kCounts, [&](int) { seen += common::pending_count("vurn", home.root).value_or(-1); },
        [&](int) { seen += bare_count(home.bare_file); });
    if (seen != 2LL * kCounts * kMessages) state.SkipWithError("wrong counts");
  }
}

// Each of the 5 rounds drains all 10000 rows on both sides, so a correct run totals 2 × 5 × 10000
// = 100000 texts.
void BM_drain_all(benchmark::State& state) {
  for (auto _ : state) {
    Home home;
    home.fill();
    size_t drained = 0;
    compare(
        state, kDrains,
        [&](int) {
          // A failed drain counts as zero texts and so shows up as a wrong total.
          drained +=
              common::drain_all("vurn", home.root).value_or(std::vector<std::string>{}).size();
        },
        [&](int) { drained += bare_drain(home.bare_file).size(); },
        // The next round starts with every row waiting again.
        [&] { home.undeliver(); });
    if (drained != 2u * kDrains * kMessages) state.SkipWithError("wrong drain sizes");
  }
}

}  // namespace

// With one iteration and manual time, the reported time is the per-call mean that compare sets,
// not the set-up and the whole loop.
BENCHMARK(BM_spool_message)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_pending_count)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_drain_all)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
