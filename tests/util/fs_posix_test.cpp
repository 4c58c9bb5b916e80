#include "util/fs.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/test_env.h"

namespace vurn::util {
namespace {

namespace fs = std::filesystem;

// A stream that cannot be read (here: opened for writing only) is an error,
// not an empty text.
TEST(ReadAllPosix, AStreamThatCannotBeReadIsAnError) {
  test::TempDir dir;
  const auto path = dir.path() / "input";
  std::FILE* write_only = fopen_path(path, "wb");
  ASSERT_NE(write_only, nullptr);
  const auto refused = read_all(write_only);
  std::fclose(write_only);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error());
}

// A stop signal (caught without restarting calls, as the poll catches
// SIGTERM and SIGHUP) that arrives while a long line waits on a slow reader
// cuts the write short. Once part of the line went out, the rest follows:
// the reader gets the whole line, once, and the writer is told it went.
TEST(WriteStreamPosix, ALineASignalInterruptsPartWayIsWrittenToItsEnd) {
  struct sigaction caught{}, before{};
  caught.sa_handler = [](int) {};
  sigemptyset(&caught.sa_mask);
  caught.sa_flags = 0;  // no SA_RESTART
  ASSERT_EQ(sigaction(SIGUSR1, &caught, &before), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* out = fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  const std::string line(1 << 20, 'x');  // far more than a pipe holds
  bool written = false;
  std::thread writer([&] {
    written = write_line(out, line);
    std::fclose(out);
  });
  // The pipe fills and the writer blocks; signals come while it waits,
  // the first part-way through its write, the next ones before anything
  // more could go.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    pthread_kill(writer.native_handle(), SIGUSR1);
  }
  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  writer.join();
  close(fds[0]);
  sigaction(SIGUSR1, &before, nullptr);
  EXPECT_TRUE(written);
  EXPECT_EQ(got.size(), line.size() + 1);
  EXPECT_TRUE(got == line + "\n") << "the line came through changed";
}

// A file read whole is read to its end, however long it was when opened:
// the kernel's files say 0 bytes and hold more, as a record does that a
// writer fills between the open and the read. The cap still holds.
TEST(ReadFilePosix, AFileLongerThanItsSizeAtTheOpenIsReadToItsEnd) {
  const auto status = read_file("/proc/self/status");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->starts_with("Name:")) << *status;
  EXPECT_NE(status->find("\nPid:"), std::string::npos);
  EXPECT_TRUE(status->ends_with('\n'));
  EXPECT_EQ(read_file("/proc/self/status", 10).error(), FileFault::over_cap);
}

/// A folder with a decoy file outside the place where the program writes,
/// and what a hostile machine puts where the program's files should be.
class HostileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(own());
    ASSERT_TRUE(write_file(decoy(), kDecoy));
  }
  fs::path own() const { return dir_.path() / "perch"; }
  fs::path decoy() const { return dir_.path() / "system-file"; }
  std::string decoy_text() const { return read_file(decoy()).value_or("<gone>"); }
  void fifo_at(const fs::path& p) const { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p; }

  static constexpr const char* kDecoy = "do not touch";
  test::TempDir dir_;
};

TEST_F(HostileFiles, EveryWriteReplacesALinkAndLeavesItsTargetAlone) {
  struct Case {
    const char* what;
    std::function<bool(const fs::path&)> write;
    std::string content;
  };
  const Case cases[] = {
      {"write_file", [](const fs::path& p) { return write_file(p, "record").has_value(); },
       "record"},
      {"append_file", [](const fs::path& p) { return append_file(p, "line\n").has_value(); },
       "line\n"},
      {"append_lines", [](const fs::path& p) { return append_lines(p, "line\n").has_value(); },
       "line\n"},
      {"touch_file", [](const fs::path& p) { return touch_file(p).has_value(); }, ""},
      {"atomic_write_string",
       [](const fs::path& p) { return atomic_write_string(p, "cursor").has_value(); }, "cursor"},
  };
  for (const Case& c : cases) {
    for (const bool dangling : {false, true}) {
      const fs::path file = own() / "info.json";
      fs::remove(file);
      const fs::path target = dangling ? dir_.path() / "not-there" : decoy();
      fs::create_symlink(target, file);
      ASSERT_TRUE(c.write(file)) << c.what;
      EXPECT_EQ(decoy_text(), kDecoy) << c.what;
      EXPECT_FALSE(fs::exists(dir_.path() / "not-there")) << c.what;
      EXPECT_FALSE(fs::is_symlink(file)) << c.what;
      EXPECT_EQ(read_file(file), c.content) << c.what;
    }
  }
  // Followed only where the caller asks: the user's own file behind a link.
  const fs::path users = own() / "settings.json";
  fs::create_symlink(decoy(), users);
  ASSERT_TRUE(append_file(users, "!", Links::follow));
  EXPECT_EQ(decoy_text(), std::string(kDecoy) + "!");
  EXPECT_TRUE(fs::is_symlink(users));
}

TEST_F(HostileFiles, AReadRefusesALinkUnlessToldToFollowIt) {
  const fs::path file = own() / "info.json";
  fs::create_symlink(decoy(), file);
  const auto refused = read_file(file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FileFault::link);
  EXPECT_EQ(read_file(file, 100, Links::follow), kDecoy);
  EXPECT_EQ(open_for_reading(file).error(), FileFault::link);
  // A link to a device is no regular file, followed or not.
  const fs::path device = own() / "zero";
  fs::create_symlink("/dev/zero", device);
  EXPECT_EQ(read_file(device, 100, Links::follow).error(), FileFault::not_regular);
  EXPECT_EQ(read_file(device).error(), FileFault::link);
}

TEST_F(HostileFiles, AFifoIsRefusedAtOnceByEveryReadAndWrite) {
  const fs::path fifo = own() / ".has-messages";
  fifo_at(fifo);
  // Each of these would wait forever for the other end if it opened the FIFO
  // as a file; every one returns at once.
  EXPECT_EQ(read_file(fifo).error(), FileFault::not_regular);
  EXPECT_EQ(read_file(fifo, 10, Links::follow).error(), FileFault::not_regular);
  EXPECT_EQ(open_for_reading(fifo).error(), FileFault::not_regular);
  EXPECT_EQ(write_file(fifo, "x").error(), FileFault::not_regular);
  EXPECT_EQ(append_file(fifo, "x").error(), FileFault::not_regular);
  EXPECT_EQ(append_lines(fifo, "x\n", Links::follow).error(), FileFault::not_regular);
  EXPECT_EQ(touch_file(fifo).error(), FileFault::not_regular);
  EXPECT_EQ(replace_file_contents(fifo, "x").error(), FileFault::not_regular);
  EXPECT_FALSE(same_contents(fifo, fifo));

  // With a reader at the other end a write would go through: it is still
  // refused, and nothing reaches the reader.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(write_file(fifo, "x").error(), FileFault::not_regular);
  char byte;
  EXPECT_LE(::read(reader, &byte, 1), 0);
  ::close(reader);
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(HostileFiles, AFileItsOwnerMadeReadOnlyIsNotReplaced) {
  const fs::path file = own() / "settings.json";
  ASSERT_TRUE(write_file(file, "{}"));
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  const auto refused = replace_file_contents(file, "{\"x\":1}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::permission_denied);
  EXPECT_EQ(read_file(file), "{}");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_TRUE(replace_file_contents(file, "{\"x\":1}"));
  EXPECT_EQ(read_file(file), "{\"x\":1}");
}

}  // namespace
}  // namespace vurn::util
