/*
 * Builds the file names and paths of the Psyche context store. Each per-agent name is the id plus
 * a fixed suffix, placed in the store directory through file_in.
 */
#include "store/context_paths.h"

#include "store/vurnery.h"

namespace vurn::common {
namespace {

constexpr std::string_view kEchoInputPrefix = "echo-input-";
constexpr std::string_view kEchoInputSuffix = ".jsonl";

// Plain concatenation: "ab" and ".md" give "ab.md", and the id is not checked here.
std::string named(std::string_view id, std::string_view suffix) {
  std::string name(id);
  name += suffix;
  return name;
}

PathResult in_store(std::string_view name) { return file_in(psyche_dir(), name); }

}  // namespace

std::string context_name(std::string_view id) { return named(id, ".md"); }
std::string memformat_name(std::string_view id) { return named(id, "-memformat.xml"); }
std::string context_log_name(std::string_view id) { return named(id, ".log"); }

PathResult context_file(std::string_view id) { return in_store(context_name(id)); }
PathResult memformat_file(std::string_view id) { return in_store(memformat_name(id)); }
PathResult context_log_file(std::string_view id) { return in_store(context_log_name(id)); }
PathResult context_lock_file(std::string_view id) { return in_store(named(id, ".lock")); }

std::filesystem::path versioning_lock_path(const std::filesystem::path& store) {
  return store / ".versioning.lock";
}

// Epoch 1700 gives "echo-input-1700.jsonl", and a negative epoch keeps its minus sign.
PathResult echo_input_path(std::int64_t epoch) {
  return in_store(std::string(kEchoInputPrefix) + std::to_string(epoch) +
                  std::string(kEchoInputSuffix));
}

// Matches on prefix and suffix only, so the middle part need not be a number.
bool is_echo_input_name(std::string_view name) {
  return name.starts_with(kEchoInputPrefix) && name.ends_with(kEchoInputSuffix);
}

}  // namespace vurn::common
