/*
 * Checks, measures and converts UTF-8 using one rule for well-formed sequences. lead_byte gives a
 * sequence's length and the range allowed for its second byte, and utf8_sequence_length applies
 * that rule at a position, returning the length or 0. The scanners step through the text by that
 * length. Where it is 0, they stop there or move one byte and count or replace that byte.
 * utf8_to_utf16 repeats the same checks inline because it also builds the code point.
 */
#include "util/utf8.h"

#include <cstdint>
#include <cstring>

namespace vurn::util {
namespace {

// For a lead byte of a multi-byte sequence: the sequence length and the
// range allowed for the second byte (no overlong forms, no surrogates, nothing
// above U+10FFFF). False for any other byte.
bool lead_byte(unsigned char b0, size_t& len, unsigned& lo, unsigned& hi) {
  // Only E0, ED, F0 and F4 narrow this range. For example, E0 must be followed by A0..BF, because
  // E0 80..9F would encode below U+0800. C0, C1 and F5..FF are never lead bytes.
  lo = 0x80;
  hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  return true;
}

// True when the bytes from s[i] to the end are a well-formed start of a
// sequence that needs more bytes than remain.
bool cut_short(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  unsigned lo = 0, hi = 0;
  if (!lead_byte(b0, len, lo, hi)) return false;
  // A sequence whose full length fits counts as ill-formed, not truncated, even if its bytes are
  // bad.
  if (i + len <= s.size()) return false;
  // Checks only the bytes that exist. "E2 82" at the end gives true; "E2 41" at the end gives
  // false.
  for (size_t k = 1; i + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return false;
  }
  return true;
}

}  // namespace

size_t utf8_sequence_length(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  size_t len = 0;
  unsigned lo = 0, hi = 0;
  if (!lead_byte(b0, len, lo, hi)) return 0;
  // A sequence that runs past the end is not well-formed here; cut_short tells that case apart.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return len;
}

std::optional<Utf8Fault> find_utf8_fault(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_sequence_length(s, i);
    if (n == 0) return Utf8Fault{i, cut_short(s, i)};
    i += n;
  }
  return std::nullopt;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Most text is ASCII: eight bytes at a time while none has its top bit.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // If any of the eight bytes has its top bit set, the scan breaks out to the per-sequence
      // check, which then steps past that sequence. memcpy reads the word without any alignment
      // requirement.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i == s.size()) break;
    const size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      // One replacement for each bad byte, because i moves by one. "E2 82" at the end becomes two
      // U+FFFD.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  for (std::size_t i = 0; i < s.size();) {
    const unsigned b0 = byte(i);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    unsigned lo = 0x80, hi = 0xBF;
    if (b0 < 0x80) {
      cp = b0;
    } else {
      std::size_t need = 0;
      if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2, cp = b0 & 0x1F;
      } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3, cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
      } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4, cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
      }
      bool ok = need != 0 && i + need <= s.size();
      for (std::size_t k = 1; ok && k < need; ++k) {
        const unsigned b = byte(i + k);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) ok = false;
        cp = (cp << 6) | (b & 0x3F);
      }
      if (ok) {
        len = need;
      } else {
        // cp gathered bits even from a rejected byte, so it is reset here, and only one byte is
        // consumed.
        cp = 0xFFFD;
      }
    }
    // Above U+FFFF a character needs a surrogate pair. U+1F600 gives 0xF600, so D800+0x3D is D83D
    // and DC00+0x200 is DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += len;
  }
  return out;
}

std::size_t utf16_length(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence_length(s, i);
    // A bad byte counts one unit and moves one byte, matching the one U+FFFD per byte that
    // utf8_to_utf16 writes.
    units += len == 4 ? 2 : 1;
    i += len == 0 ? 1 : len;
  }
  return units;
}

}  // namespace vurn::util
