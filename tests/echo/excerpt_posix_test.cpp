// The excerpt against what only a POSIX machine hands it: a FIFO where the
// transcript should be, and a transcript whose first line is 500 MB long.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "echo/excerpt.h"
#include "support/test_env.h"
#include "util/fs.h"

namespace vurn::echo {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kCutoff = 1713600000;  // 2024-04-20T08:00:00Z

std::string kept_line(const std::string& text) {
  return fmt::format(
      R"({{"type":"assistant","timestamp":"2024-04-20T08:00:01Z","message":{{"content":[{{"type":"text","text":"{}"}}]}}}})",
      text);
}

/// This process's peak resident memory in KiB since the last reset.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string row; std::getline(status, row);) {
    if (row.starts_with("VmHWM:")) return std::stol(row.substr(6));
  }
  return -1;
}
/// Starts the peak over at the memory in use now (Linux 4.0 and later).
bool reset_peak() {
  std::ofstream refs("/proc/self/clear_refs");
  refs << "5";
  refs.flush();
  return static_cast<bool>(refs);
}

TEST(ExcerptPosix, AFifoAtTheTranscriptFailsAtOnceAndTouchesNothing) {
  test::TempDir dir;
  const fs::path source = dir.path() / "session.jsonl";
  ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
  const auto r = extract_excerpt(source, dir.path() / "out.jsonl", kCutoff, 1 << 18);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), util::FileFault::not_regular);
  EXPECT_TRUE(std::holds_alternative<ExcerptIoErr>(excerpt_source(r)));
  EXPECT_FALSE(fs::exists(dir.path() / "out.jsonl"));
}

TEST(ExcerptPosix, A500MegabyteLineIsPassedOverInBoundedMemory) {
  test::TempDir dir;
  const fs::path source = dir.path() / "session.jsonl";
  // The long line is a hole in a sparse file: it costs no disk, only reading.
  constexpr std::uint64_t kLong = 500ull << 20;
  const std::string after = "\n" + kept_line("after the long line") + "\n";
  {
    std::FILE* f = std::fopen(source.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, static_cast<long>(kLong), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(after.data(), 1, after.size(), f), after.size());
    ASSERT_EQ(std::fclose(f), 0);
  }
  ASSERT_TRUE(reset_peak()) << "no /proc/self/clear_refs";
  const long before = peak_kib();
  const auto r = extract_excerpt(source, dir.path() / "out.jsonl", kCutoff, 256 << 10);
  const long grown = peak_kib() - before;
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->lines_written, 1u);
  EXPECT_EQ(util::read_file(dir.path() / "out.jsonl"), after.substr(1));
  EXPECT_LT(grown, 16 << 10) << "KiB the copy held on to";
}

}  // namespace
}  // namespace vurn::echo
