// One line of a Claude Code transcript as the echo-commune excerpt judges
// it: the one-pass scanner against the rule it replaced, nlohmann's tree of
// the line and lookups in it. Any difference is a crash: in the verdict on
// the line (kept, dropped, not UTF-8) or, below that, in whether the text
// is JSON at all.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../tests/echo/excerpt_reference.h"
#include "echo/excerpt.h"
#include "fuzz_support.h"
#include "util/json_depth.h"
#include "util/json_scan.h"
#include "util/utf8.h"

namespace {

using namespace vurn;

constexpr std::int64_t kCutoff = 1713600000;  // 2024-04-20T08:00:00Z

const char* name(echo::LineVerdict verdict) {
  switch (verdict) {
    case echo::LineVerdict::kept: return "kept";
    case echo::LineVerdict::dropped: return "dropped";
    case echo::LineVerdict::unreadable: return "unreadable";
  }
  return "?";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fuzz::as_text(data, size);
  const bool parses =
      util::json_depth_within(line) && !nlohmann::json::parse(line, nullptr, false).is_discarded();
  util::JsonEvents none;
  const util::JsonScan scan = util::scan_json(line, none);
  if (scan.json != parses)
    fuzz::fail(parses ? "the parser takes what the scanner refuses"
                      : "the scanner takes what the parser refuses");
  if (scan.utf8 != util::valid_utf8(line)) fuzz::fail("the scanner's UTF-8 verdict differs");

  if (echo::keep_line(line, kCutoff) != echo::reference::keep_line(line, kCutoff))
    fuzz::fail("keep_line differs from the tree's rule");
  const echo::LineVerdict want = echo::reference::judge_line(line, kCutoff);
  const echo::LineVerdict got = echo::judge_line(line, kCutoff);
  if (got != want)
    fuzz::fail("the verdict differs", std::string(name(got)) + ", not " + name(want));
  return 0;
}
