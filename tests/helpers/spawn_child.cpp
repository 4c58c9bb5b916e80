// A child for the spawn and hand-off tests. The first argument picks what it
// does; see the table in main.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "store/handoff.h"
#include "support/eventually.h"
#include "support/os_probe.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"
#include "util/spawn.h"

namespace {

namespace fs = std::filesystem;
using namespace vurn;

void put(std::FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// Writes `total` bytes of a fixed pattern to the chosen streams, alternating.
void flood(const std::string& which, std::size_t total) {
  std::string chunk(65536, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i % 251);
  const bool out = which == "out" || which == "both";
  const bool err = which == "err" || which == "both";
  for (std::size_t done = 0; done < total;) {
    const std::size_t n = std::min(chunk.size(), total - done);
    if (out) std::fwrite(chunk.data(), 1, n, stdout);
    if (err) std::fwrite(chunk.data(), 1, n, stderr);
    done += n;
  }
  std::fflush(stdout);
  std::fflush(stderr);
}

void write_whole(const fs::path& p, const std::string& text) {
  fs::path tmp = p;
  tmp += ".tmp";
  (void)util::write_file(tmp, text);
  std::error_code ec;
  fs::rename(tmp, p, ec);
}

// Reports what a detached child sees, then waits for "go" before it ends.
int detached(const fs::path& dir) {
  std::string report = "pid=" + std::to_string(util::current_pid()) + "\n";
  report += std::string("null=") + (test::std_streams_are_null() ? "yes" : "no") + "\n";
  report += "sid=" + std::to_string(test::session_id()) + "\n";
  report += "extra=" + std::to_string(test::extra_descriptor_count()) + "\n";
  report += "cwd=" + util::to_utf8(fs::current_path()) + "\n";
  for (const char* name : {"VURN_SPAWN_MARKER", "VURN_ONLY"}) {
    report += std::string(name) + "=" + util::env_utf8(name).value_or("-") + "\n";
  }
  write_whole(dir / "child", report);
  (void)test::eventually(std::chrono::seconds(120), [&] { return util::exists(dir / "go"); });
  write_whole(dir / "done", "done");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  util::init_stdio();
  const std::vector<std::string> args = util::utf8_args(argc, argv);
  if (args.size() < 2) return 64;
  const std::string& mode = args[1];
  const auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };

  if (mode == "write") {  // write OUT ERR
    put(stdout, arg(2));
    put(stderr, arg(3));
    return 0;
  }
  if (mode == "flood") {  // flood out|err|both BYTES
    flood(arg(2), std::strtoull(arg(3).c_str(), nullptr, 10));
    return 0;
  }
  if (mode == "exit") {  // exit CODE (decimal or 0x...)
    std::exit(static_cast<int>(std::strtoul(arg(2).c_str(), nullptr, 0)));
  }
  if (mode == "crash") {
    test::prepare_to_crash();
    // A low address nothing is mapped at (not null, which a sanitizer would
    // catch first), read at run time so the compiler cannot see through it.
    const auto address = static_cast<std::uintptr_t>(std::strtoull("16", nullptr, 10));
    volatile int* nowhere = reinterpret_cast<volatile int*>(address);
    *nowhere = 1;
    return 0;
  }
  if (mode == "env") {  // every variable as NAME=VALUE lines
    for (const auto& [name, value] : util::current_environment())
      put(stdout, name + "=" + value + "\n");
    return 0;
  }
  if (mode == "cwd") {  // the current directory as UTF-8
    put(stdout, util::to_utf8(fs::current_path()));
    return 0;
  }
  if (mode == "stdin") {  // bytes readable on standard input
    std::size_t n = 0;
    char buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, stdin)) > 0) n += got;
    put(stdout, std::to_string(n));
    return 0;
  }
  if (mode == "probe") {  // probe HANDLE: is it open here?
    const auto h = static_cast<test::Handle>(std::strtoll(arg(2).c_str(), nullptr, 10));
    put(stdout, test::handle_is_open(h) ? "open" : "closed");
    return 0;
  }
  if (mode == "extra-fds") {
    put(stdout, std::to_string(test::extra_descriptor_count()));
    return 0;
  }
  if (mode == "session") {
    put(stdout, test::leads_own_session() ? "yes" : "no");
    return 0;
  }
  if (mode == "args") {  // each argument after the mode as LENGTH:BYTES
    for (std::size_t i = 2; i < args.size(); ++i) {
      put(stdout, std::to_string(args[i].size()) + ":" + args[i] + "\n");
    }
    return 0;
  }
  if (mode == "detach") {  // detach DIR: start a detached "detached DIR", print its pid
    auto pid = util::spawn_detached_no_inherit(util::current_exe(), {"detached", arg(2)}, {});
    if (!pid) {
      put(stderr, pid.error());
      return 1;
    }
    put(stdout, std::to_string(*pid));
    return 0;
  }
  if (mode == "detached") return detached(util::u8path(arg(2)));
  if (mode == "handoff") {
    const auto target = common::handoff_available();
    put(stdout, target ? util::to_utf8(*target) : "none");
    return 0;
  }
  if (mode == "inherit-run") {  // inherit-run NAME VALUE MODE ARGS...: run self, pass the code on
    const std::vector<std::string> rest(args.begin() + std::min<std::size_t>(4, args.size()),
                                        args.end());
    auto code = util::spawn_wait_inherit_stdio(util::current_exe(), rest,
                                               util::environment_with({{arg(2), arg(3)}}));
    if (!code) {
      put(stderr, code.error());
      return 99;
    }
    return *code;
  }
  return 64;
}
