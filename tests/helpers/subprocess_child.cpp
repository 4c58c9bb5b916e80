// A child for the Subprocess tests: one that talks on its standard streams.
// The first argument picks what it does; see the table in main.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "util/path.h"
#include "util/process.h"
#include "util/subprocess.h"

namespace {

using namespace vurn;

void put(std::FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// The byte at `i` of the pattern the flood modes write.
char pattern(std::size_t i) { return static_cast<char>((i * 7 + i / 65536) % 251); }

// This program sleeping `seconds` as a grandchild that holds this process's
// standard output, and its standard error as `err` says.
std::expected<util::Subprocess, std::string> start_sleeper(const char* seconds, util::Stdio err) {
  util::SubprocessOptions o;
  o.program = util::current_exe();
  o.args = {"sleep", seconds};
  o.out = util::Stdio::inherit;
  o.err = err;
  return util::Subprocess::start(o);
}

}  // namespace

int main(int argc, char** argv) {
  util::init_stdio();
  const std::vector<std::string> args = util::utf8_args(argc, argv);
  if (args.size() < 2) return 64;
  const std::string& mode = args[1];
  const auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };

  if (mode == "echo") {  // standard input to standard output, flushed at each line feed
    for (int c; (c = std::getc(stdin)) != EOF;) {
      std::putc(c, stdout);
      if (c == '\n') std::fflush(stdout);
    }
    std::fflush(stdout);
    return 0;
  }
  if (mode == "lines") {  // lines N: "line 0" .. "line N-1", each flushed
    const long n = std::strtol(arg(2).c_str(), nullptr, 10);
    for (long i = 0; i < n; ++i) put(stdout, "line " + std::to_string(i) + "\n");
    return 0;
  }
  if (mode == "partial") {  // partial TEXT: TEXT without a line feed
    put(stdout, arg(2));
    return 0;
  }
  if (mode == "hang") {  // "hanging", then sleep for SECONDS (default 300)
    put(stdout, "hanging\n");
    const long seconds = arg(2).empty() ? 300 : std::strtol(arg(2).c_str(), nullptr, 10);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 0;
  }
  if (mode == "sleep") {  // sleep SECONDS, silently
    std::this_thread::sleep_for(std::chrono::seconds(std::strtol(arg(2).c_str(), nullptr, 10)));
    return 0;
  }
  if (mode == "flood-first") {  // flood-first BYTES: BYTES on each output, then count the input
    const std::size_t total = std::strtoull(arg(2).c_str(), nullptr, 10);
    std::string chunk;
    for (std::size_t done = 0; done < total; done += chunk.size()) {
      chunk.clear();
      for (std::size_t i = done; i < total && chunk.size() < 65536; ++i) chunk += pattern(i);
      std::fwrite(chunk.data(), 1, chunk.size(), stdout);
      std::fwrite(chunk.data(), 1, chunk.size(), stderr);
    }
    std::size_t got = 0;
    bool same = true;
    for (int c; (c = std::getc(stdin)) != EOF; ++got) {
      same = same && c == static_cast<unsigned char>(pattern(got));
    }
    put(stdout, "read=" + std::to_string(got) + (same ? " same" : " differs") + "\n");
    std::fflush(stderr);
    return 0;
  }
  if (mode == "close-input") {  // closes its standard input, says so, then sleeps
    std::fclose(stdin);
    put(stdout, "closed\n");
    std::this_thread::sleep_for(std::chrono::seconds(120));
    return 0;
  }
  if (mode ==
      "write-after-input") {  // once its input ends, writes to stdout; says on stderr how it went
    util::ignore_broken_pipe();
    while (std::getc(stdin) != EOF) {
    }
    const bool written = std::fputs("late\n", stdout) >= 0 && std::fflush(stdout) == 0;
    put(stderr, written ? "written\n" : "write failed\n");
    return 0;
  }
  if (mode == "cwd") {
    put(stdout, util::to_utf8(std::filesystem::current_path()));
    return 0;
  }
  if (mode == "grandchild") {  // starts "sleep" on its own standard output, prints its pid, ends
    auto child = start_sleeper("120", util::Stdio::null);
    if (!child) return 2;
    put(stdout, std::to_string(child->pid()) + "\n");
    // Ends without the destructor that would end the grandchild: the test does.
    std::_Exit(0);
  }
  if (mode == "answer-and-leave") {  // answer-and-leave BYTES: as a tool-running agent ends
    // A grandchild that sleeps on both output streams, its pid on standard
    // error, then BYTES of the pattern on standard output, and the end.
    auto child = start_sleeper("300", util::Stdio::inherit);
    if (!child) return 2;
    put(stderr, "grandchild " + std::to_string(child->pid()) + "\n");
    const std::size_t total = std::strtoull(arg(2).c_str(), nullptr, 10);
    std::string bytes;
    for (std::size_t i = 0; i < total; ++i) bytes += pattern(i);
    put(stdout, bytes);
    std::_Exit(0);
  }
  return 64;
}
