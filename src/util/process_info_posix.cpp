/*
 * Reads another process's arguments, environment and name from its /proc files and splits the
 * NUL-separated contents into texts. process_name trims the line break from comm and has
 * full_process_name complete it from the first argument.
 */
#include "util/proc_file.h"
#include "util/process_info.h"

namespace vurn::util {
std::optional<std::vector<std::string>> process_arguments(std::uint32_t pid) {
  // NUL after every argument; a zombie or kernel thread has none at all.
  const auto text = read_proc_file(pid, "cmdline");
  if (!text) return std::nullopt;
  std::vector<std::string> args;
  size_t at = 0;
  // "a\0b\0" gives "a" and "b": after the last NUL `at` equals the size, so no empty trailing
  // argument is made, and text without a final NUL still yields its last piece.
  while (at < text->size()) {
    size_t end = text->find('\0', at);
    if (end == std::string::npos) end = text->size();
    args.emplace_back(text->substr(at, end - at));
    at = end + 1;
  }
  return args;
}

// NUL after each entry.
std::vector<std::string> split_at_nul(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    out.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::optional<std::vector<std::string>> process_environment(std::uint32_t pid) {
  const auto text = read_proc_file(pid, "environ");
  if (!text) return std::nullopt;
  return split_at_nul(*text);
}

std::optional<std::string> process_name(std::uint32_t pid) {
  auto comm = read_proc_file(pid, "comm");
  if (!comm) return std::nullopt;
  if (comm->ends_with('\n')) comm->pop_back();
  const auto args = process_arguments(pid);
  // Without readable arguments argv0 is empty, which can never extend comm, so comm is returned as
  // read.
  return full_process_name(*comm, args && !args->empty() ? std::string_view(args->front()) : "");
}

}  // namespace vurn::util
