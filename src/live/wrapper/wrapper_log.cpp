#include "live/wrapper/wrapper_log.h"

#include <cstdio>
#include <string>

#include "store/time.h"
#include "util/clock.h"
#include "util/fs.h"

namespace vurn::live::wrapper {

void WrapperLog::line(std::string_view text) const noexcept {
  try {
    if (path_.empty()) return;
    std::string out = "[" + common::utc_iso(util::now_secs()) + "] ";
    out.reserve(out.size() + text.size() + 1);
    for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
    out += '\n';
    (void)util::append_file(path_, out);
  } catch (...) {
    // The log is a help for people; the loop must go on without it.
  }
}

}  // namespace vurn::live::wrapper
