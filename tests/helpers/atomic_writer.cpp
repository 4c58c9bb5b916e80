// Test helper: one writer of a concurrent whole-file replacement workload.
//   atomic_writer text <path> <tag> <rounds> <go-file>
//     waits for <go-file>, then replaces <path> <rounds> times through
//     atomic_write_string, round n with the text "<tag> <n> <size>\n" and
//     <size> copies of one letter that depends on tag and round, so that a
//     reader can tell a whole text from a torn or mixed one.
//   atomic_writer bump <history> <id> <rounds> <go-file>
//     waits for <go-file>, then records activity of <id> in the agent-id
//     history <history> <rounds> times.
// Exits 1 with a line on standard error at the first failed write.
#include <chrono>
#include <cstdio>
#include <string>

#include "store/agent_ids.h"
#include "store/vurnery.h"
#include "support/start_gate.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"

namespace {

using namespace vurn;

int fail(const std::string& what) {
  std::fprintf(stderr, "atomic_writer: %s\n", what.c_str());
  return 1;
}

int text(const std::vector<std::string>& a) {
  const auto path = util::u8path(a[2]);
  const int tag = std::stoi(a[3]);
  const int rounds = std::stoi(a[4]);
  if (!test::announce_and_wait(util::u8path(a[5]), std::chrono::seconds(60)))
    return fail("no go file");
  for (int n = 0; n < rounds; ++n) {
    // Sizes vary, so a shorter text written over a longer one shows too.
    const size_t size = 1000 + static_cast<size_t>((n * 7919 + tag * 104729) % 60000);
    std::string body =
        std::to_string(tag) + " " + std::to_string(n) + " " + std::to_string(size) + "\n";
    body.append(size, static_cast<char>('a' + (tag * 3 + n) % 26));
    if (auto w = util::atomic_write_string(path, body); !w) {
      return fail("round " + std::to_string(n) + ": " + w.error().message());
    }
  }
  return 0;
}

int bump(const std::vector<std::string>& a) {
  const auto path = util::u8path(a[2]);
  const int rounds = std::stoi(a[4]);
  if (!test::announce_and_wait(util::u8path(a[5]), std::chrono::seconds(60)))
    return fail("no go file");
  for (int n = 0; n < rounds; ++n) common::bump_at(path, a[3], common::BumpKind::Start);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  util::init_stdio();
  const auto args = util::utf8_args(argc, argv);
  if (args.size() == 6 && args[1] == "text") return text(args);
  if (args.size() == 6 && args[1] == "bump") return bump(args);
  return fail(
      "usage: atomic_writer text <path> <tag> <rounds> <go-file> | "
      "bump <history> <id> <rounds> <go-file>");
}
