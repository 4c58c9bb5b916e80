#include "util/stream_room.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace vurn::util {
namespace {

// A pipe's write end as a stream, and its read end.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_fd = fds[0];
    out = ::fdopen(fds[1], "w");
  }
  ~Pipe() {
    std::fclose(out);
    ::close(read_fd);
  }
  // Writes without waiting until the pipe takes no more.
  void fill() {
    const int fd = ::fileno(out);
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    const std::string chunk(4096, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK), 0);
  }
  void drain_some() {
    char buf[65536];
    ASSERT_GT(::read(read_fd, buf, sizeof buf), 0);
  }
  int read_fd = -1;
  std::FILE* out = nullptr;
};

TEST(StreamRoom, APipeHasRoomUntilItsReaderFallsBehind) {
  Pipe pipe;
  EXPECT_TRUE(stream_has_room(pipe.out, 1));
  EXPECT_TRUE(stream_has_room(pipe.out, PIPE_BUF));
  // Longer than one pipe write goes at once: it may always wait.
  EXPECT_FALSE(stream_has_room(pipe.out, PIPE_BUF + 1));
  pipe.fill();
  EXPECT_FALSE(stream_has_room(pipe.out, 1));
  pipe.drain_some();
  EXPECT_TRUE(stream_has_room(pipe.out, 100));
}

TEST(StreamRoom, AFileOrATerminalNeverWaitsForAReader) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(stream_has_room(file, 1 << 20));
  std::fclose(file);
  std::FILE* null = std::fopen("/dev/null", "w");
  ASSERT_NE(null, nullptr);
  EXPECT_TRUE(stream_has_room(null, 1 << 20));
  std::fclose(null);
}

}  // namespace
}  // namespace vurn::util
