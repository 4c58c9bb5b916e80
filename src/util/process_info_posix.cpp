#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/process_info.h"

namespace vurn::util {
namespace {

// A /proc file whole; nothing when it cannot be opened or is empty.
std::optional<std::string> read_proc(std::uint32_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> process_arguments(std::uint32_t pid) {
  // NUL after every argument; a zombie or kernel thread has none at all.
  const auto text = read_proc(pid, "cmdline");
  if (!text) return std::nullopt;
  std::vector<std::string> args;
  size_t at = 0;
  while (at < text->size()) {
    size_t end = text->find('\0', at);
    if (end == std::string::npos) end = text->size();
    args.emplace_back(text->substr(at, end - at));
    at = end + 1;
  }
  return args;
}

std::optional<std::string> process_name(std::uint32_t pid) {
  auto comm = read_proc(pid, "comm");
  if (!comm) return std::nullopt;
  if (comm->ends_with('\n')) comm->pop_back();
  const auto args = process_arguments(pid);
  return full_process_name(*comm, args && !args->empty() ? std::string_view(args->front()) : "");
}

}  // namespace vurn::util
