// Runs one session-to-perch lookup in a process of its own, a child of the
// test, so that the lookup walks a real process tree.
//
//   perch_lookup OUT parent            writes get_parent_pid()
//   perch_lookup OUT by-parent         writes find_perch_by_parent_pid()
//   perch_lookup OUT by-session SID    writes find_perch_by_session(SID)
//
// The answer, or "none", is written to the file OUT.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "store/session_lookup.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"
#include "util/process_tree.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = vurn::util::utf8_args(argc, argv);
  if (args.size() < 3) {
    std::fputs("usage: perch_lookup OUT parent|by-parent|by-session SID\n", stderr);
    return 2;
  }
  const std::string& what = args[2];
  std::optional<std::string> answer;
  if (what == "parent") {
    if (auto pid = vurn::util::get_parent_pid()) answer = std::to_string(*pid);
  } else if (what == "by-parent") {
    answer = vurn::common::find_perch_by_parent_pid();
  } else if (what == "by-session" && args.size() == 4) {
    answer = vurn::common::find_perch_by_session(args[3]);
  } else {
    return 2;
  }
  const auto wrote = vurn::util::write_file(vurn::util::u8path(args[1]), answer.value_or("none"));
  return wrote ? 0 : 3;
}
