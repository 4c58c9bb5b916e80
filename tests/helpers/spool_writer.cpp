// Test helper: one process of a concurrent spool workload.
//   spool_writer write <root> <target> <sender> <count> <go-file>
//     waits for <go-file> (see support/start_gate.h), then spools <count> messages "<sender>-<n>"
//     from <sender>.
//   spool_writer drain <root> <target> <out-file> <stop-file> <go-file>
//     waits for <go-file>, then runs drain_all until <stop-file> appears (one
//     more drain after that), writing every text it was handed to <out-file>,
//     each followed by a NUL byte.
//   spool_writer claim <root> <target> <limit> <out-file> <go-file>
//     waits for <go-file>, then claims up to <limit> rows at a time ("all" for
//     no limit) until a claim finds nothing, writing every text like `drain`.
//   spool_writer write-and-die <root> <target> <sender> <count>
//     stores <count> messages "<sender>-<n>" on one spool connection, one
//     commit each, and ends the process with that connection open (exit 7,
//     no clean-up, as a crash would).
//   spool_writer hold <root> <target> <millis> <locked-file>
//     takes the spool's write lock (BEGIN IMMEDIATE), creates <locked-file>,
//     holds the lock for <millis> milliseconds and commits.
// Exits 1 with a line on standard error at the first failed operation.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "msg/spool.h"
#include "support/start_gate.h"
#include "util/clock.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"

namespace {

using namespace vurn;

int fail(const std::string& what) {
  std::fprintf(stderr, "spool_writer: %s\n", what.c_str());
  return 1;
}

int write(const std::vector<std::string>& a) {
  const auto root = util::u8path(a[2]);
  const int count = std::stoi(a[5]);
  if (!test::announce_and_wait(util::u8path(a[6]), std::chrono::seconds(60)))
    return fail("no go file");
  for (int n = 0; n < count; ++n) {
    auto r = common::spool_message(a[3], a[4], a[4] + "-" + std::to_string(n), root);
    if (!r) return fail("spool_message: " + r.error().message);
  }
  return 0;
}

int drain(const std::vector<std::string>& a) {
  const auto root = util::u8path(a[2]);
  const auto stop = util::u8path(a[5]);
  if (!test::announce_and_wait(util::u8path(a[6]), std::chrono::seconds(60)))
    return fail("no go file");
  std::FILE* out = util::fopen_path(util::u8path(a[4]), "wb");
  if (out == nullptr) return fail("cannot open output");
  for (bool last = false; !last;) {
    last = util::exists(stop);
    auto texts = common::drain_all(a[3], root);
    if (!texts) {
      std::fclose(out);
      return fail("drain_all: " + texts.error().message);
    }
    for (const auto& t : *texts) std::fwrite(t.c_str(), 1, t.size() + 1, out);
  }
  return std::fclose(out) == 0 ? 0 : fail("cannot write output");
}

int claim(const std::vector<std::string>& a) {
  const auto root = util::u8path(a[2]);
  common::ClaimFilter filter;
  if (a[4] != "all") filter.limit = static_cast<std::size_t>(std::stoul(a[4]));
  if (!test::announce_and_wait(util::u8path(a[6]), std::chrono::seconds(60)))
    return fail("no go file");
  std::FILE* out = util::fopen_path(util::u8path(a[5]), "wb");
  if (out == nullptr) return fail("cannot open output");
  for (;;) {
    auto rows = common::claim_waiting(a[3], root, filter);
    if (!rows) {
      std::fclose(out);
      return fail("claim_waiting: " + rows.error().message);
    }
    if (rows->empty()) break;
    for (const auto& row : *rows) std::fwrite(row.text.c_str(), 1, row.text.size() + 1, out);
  }
  return std::fclose(out) == 0 ? 0 : fail("cannot write output");
}

int write_and_die(const std::vector<std::string>& a) {
  auto db = common::open_spool(a[3], util::u8path(a[2]));
  if (!db) return fail("open_spool: " + db.error().message);
  const int count = std::stoi(a[5]);
  for (int n = 0; n < count; ++n) {
    auto r = db->execute(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, "
        "?3, 0, 0)",
        {a[4], a[4] + "-" + std::to_string(n), util::now_secs()});
    if (!r) return fail("insert: " + r.error().message);
  }
  std::fflush(nullptr);
  std::_Exit(7);
}

int hold(const std::vector<std::string>& a) {
  auto db = common::open_spool(a[3], util::u8path(a[2]));
  if (!db) return fail("open_spool: " + db.error().message);
  if (auto r = db->exec("BEGIN IMMEDIATE"); !r)
    return fail("BEGIN IMMEDIATE: " + r.error().message);
  if (!util::touch_file(util::u8path(a[5]))) return fail("cannot create the locked file");
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(a[4])));
  if (auto r = db->exec("COMMIT"); !r) return fail("COMMIT: " + r.error().message);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  util::init_stdio();
  const auto args = util::utf8_args(argc, argv);
  if (args.size() == 7 && args[1] == "write") return write(args);
  if (args.size() == 7 && args[1] == "drain") return drain(args);
  if (args.size() == 7 && args[1] == "claim") return claim(args);
  if (args.size() == 6 && args[1] == "hold") return hold(args);
  if (args.size() == 6 && args[1] == "write-and-die") return write_and_die(args);
  return fail(
      "usage: spool_writer write <root> <target> <sender> <count> <go-file> | "
      "drain <root> <target> <out-file> <stop-file> <go-file> | "
      "claim <root> <target> <limit> <out-file> <go-file> | "
      "hold <root> <target> <millis> <locked-file> | "
      "write-and-die <root> <target> <sender> <count>");
}
