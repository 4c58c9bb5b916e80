#include "util/white_space.h"

#include <cstddef>

namespace vurn::util {
namespace {

// The white-space code point that starts at `at`, with its length; 0 when the
// bytes there are not a white-space character.
std::size_t white_at(std::string_view s, std::size_t at) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(at);
  if (c < 0x80) return is_white_space(c) ? 1 : 0;
  std::size_t len = 0;
  char32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else {
    return 0;  // four-byte characters hold no white space
  }
  if (at + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(at + i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(at + i) & 0x3F);
  }
  if (len == 3 && cp < 0x800) return 0;  // overlong
  return is_white_space(cp) ? len : 0;
}

// The start of the white-space character that ends just before `end`, or
// `end` when the text there does not end in one.
std::size_t white_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (white_at(s, end - len) == len) return end - len;
  }
  return end;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_end_white_space(std::string_view text) {
  std::size_t end = text.size();
  for (;;) {
    const std::size_t start = white_before(text, end);
    if (start == end) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t len = white_at(text, start);
    if (len == 0) break;
    start += len;
  }
  return trim_end_white_space(text.substr(start));
}

}  // namespace vurn::util
