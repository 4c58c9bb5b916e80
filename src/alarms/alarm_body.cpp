/*
 * Works out the body of a new alarm from three sources in order: the message words joined by
 * single blanks, then a message file read whole, then standard input through a reader that can be
 * swapped out. Whether the words count is decided by decoding them scalar by scalar and checking
 * each against the Unicode White_Space set; malformed bytes count as non-space. The file and stdin
 * paths share the same steps: check UTF-8, cut trailing line breaks, refuse an empty result.
 * `is_msys_mangled` uses the same leading trim, then matches drive-path or MSYS-root patterns.
 */
#include "alarms/alarm_body.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "store/read_caps.h"
#include "util/ascii_case.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/quoted.h"
#include "util/utf8.h"

namespace vurn::alarms {
namespace {

// The Unicode White_Space characters.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The length of the UTF-8 sequence at the front of `s` and its scalar value;
// a byte that starts no well-formed sequence counts alone (and is no space).
std::pair<std::size_t, std::uint32_t> front_scalar(std::string_view s) {
  // Callers must pass a non-empty view. The lead byte picks the length; continuation bytes and
  // C0/C1 land in the two-byte case, and `valid_utf8` then rejects them. Example "\xC2\xA0": len
  // 2, cp = (0x02 << 6) | 0x20 = 0xA0, a no-break space, so it is trimmed.
  const auto c = static_cast<unsigned char>(s[0]);
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // A truncated or malformed sequence returns length 1 and U+FFFD, which is not white space, so
  // trimming stops at the first bad byte.
  if (len > s.size() || !util::valid_utf8(s.substr(0, len))) return {1, 0xFFFD};
  std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return {len, cp};
}

std::string_view trim_start(std::string_view s) {
  while (!s.empty()) {
    const auto [len, cp] = front_scalar(s);
    if (!is_white_space(cp)) break;
    s.remove_prefix(len);
  }
  return s;
}

bool all_space(std::string_view s) { return trim_start(s).empty(); }

void cut_trailing_line_breaks(std::string& s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace

std::expected<std::string, std::error_code> read_all_stdin() { return util::read_all(stdin); }

std::expected<std::string, std::string> resolve_body(const std::vector<std::string>& words,
                                                     const std::optional<std::string>& message_file,
                                                     const InputReader& read_input) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  // The words are returned untouched, leading white space included. Words {" ", ""} join to "  ",
  // which is all space, so the body comes from the file or stdin.
  if (!all_space(joined)) return joined;

  if (message_file) {
    const std::string shown = util::quoted_text(*message_file);
    // The user's own file: a link to it is followed, but only a regular file
    // is read (a FIFO would wait for a writer), and no more than one alarm
    // file holds.
    auto text =
        util::read_file(util::u8path(*message_file), common::ALARM_FILE_CAP, util::Links::follow);
    if (!text) {
      return std::unexpected("NEW-ALARM-INVALID: cannot read message file " + shown + ": " +
                             text.error().message());
    }
    if (!util::valid_utf8(*text)) {
      return std::unexpected("NEW-ALARM-INVALID: cannot read message file " + shown + ": " +
                             kNotUtf8);
    }
    // The cut comes before the empty check, so a file holding only "\r\n" counts as empty. Leading
    // breaks, inner breaks and trailing blanks are kept.
    cut_trailing_line_breaks(*text);
    if (text->empty())
      return std::unexpected("NEW-ALARM-INVALID: message file " + shown + " is empty");
    return std::move(*text);
  }

  // Standard input is read only when there are no usable words and no message file.
  auto text = read_input();
  if (!text)
    return std::unexpected("NEW-ALARM-INVALID: stdin read failed: " + text.error().message());
  if (!util::valid_utf8(*text))
    return std::unexpected(std::string("NEW-ALARM-INVALID: stdin read failed: ") + kNotUtf8);
  cut_trailing_line_breaks(*text);
  if (text->empty()) {
    return std::unexpected(
        "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on stdin.");
  }
  return std::move(*text);
}

bool is_msys_mangled(std::string_view body) {
  const std::string_view s = trim_start(body);
  const bool letter = !s.empty() && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
  // Drive form "X:/". The "Program Files/Git/" test is case-sensitive; the other marks are matched
  // on an ASCII-lowercased copy. For example, "c:/Users/x/KWT-1" folds to contain "kwt-", so it
  // returns true.
  if (s.size() >= 3 && letter && s[1] == ':' && s[2] == '/') {
    const std::string_view rest = s.substr(3);
    if (rest.starts_with("Program Files/Git/")) return true;
    const std::string folded = util::ascii_lower(rest);
    for (const char* mark : {"kwt-", "/vorq:", "/claude"}) {
      if (folded.find(mark) != std::string::npos) return true;
    }
    return false;
  }
  // These roots are matched case-sensitively and only at the start of the trimmed body.
  for (const char* root : {"/usr/", "/mingw64/", "/mingw32/", "/c/", "/d/"}) {
    if (s.starts_with(root)) return true;
  }
  return false;
}

}  // namespace vurn::alarms
