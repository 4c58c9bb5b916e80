#include "util/quoted.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "util/utf8.h"

namespace vurn::util {
namespace {

struct Range {
  std::uint32_t first, last;
};

constexpr Range kEscaped[] = {
#include "util/quoted_table.inc"
};

bool escaped(std::uint32_t cp) {
  // upper_bound finds the first range that starts above cp, so only the range before it can hold
  // cp. A cp below every range is not escaped.
  const auto it = std::upper_bound(std::begin(kEscaped), std::end(kEscaped), cp,
                                   [](std::uint32_t c, const Range& r) { return c < r.first; });
  return it != std::begin(kEscaped) && cp <= std::prev(it)->last;
}

// Decodes the scalar value at `i` of well-formed UTF-8 and moves past it.
std::uint32_t next_scalar(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  std::uint32_t cp;
  std::size_t len;
  if (c < 0x80) {
    cp = c, len = 1;
  } else if (c < 0xE0) {
    cp = c & 0x1F, len = 2;
  } else if (c < 0xF0) {
    cp = c & 0x0F, len = 3;
  } else {
    cp = c & 0x07, len = 4;
  }
  // Each continuation byte adds six bits: E2 82 AC gives 0x02, then 0x82, then 0x20AC. No byte is
  // checked, which is why quoted_text repairs the text first.
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(k) & 0x3F);
  i += len;
  return cp;
}

}  // namespace

std::string quoted_text(std::string_view text) {
  const std::string clean = valid_utf8(text) ? std::string(text) : lossy_utf8(text);
  std::string out = "\"";
  out.reserve(clean.size() + 2);
  for (std::size_t i = 0; i < clean.size();) {
    const std::size_t start = i;
    const std::uint32_t cp = next_scalar(clean, i);
    switch (cp) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (escaped(cp)) {
      static constexpr char hex[] = "0123456789abcdef";
      std::string digits;
      // Digits are prepended lowest first with no leading zeros, and the empty check keeps at
      // least one digit.
      for (std::uint32_t v = cp; v != 0 || digits.empty(); v >>= 4)
        digits.insert(digits.begin(), hex[v & 0xF]);
      out += "\\u{" + digits + "}";
    } else {
      out.append(clean, start, i - start);
    }
  }
  out += '"';
  return out;
}

}  // namespace vurn::util
