#include "common/spawn.h"

#include "util/path.h"

namespace vurn::common {
namespace {

void append_quoted(std::u16string& out, const std::u16string& arg) {
  // Microsoft C runtime rules: inside quotes, 2n backslashes before a quote
  // give n backslashes and end the quoted part, 2n+1 give n backslashes and a
  // literal quote; backslashes anywhere else stand for themselves.
  out += u'"';
  std::size_t backslashes = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      out.append(2 * backslashes + 1, u'\\');
    } else {
      out.append(backslashes, u'\\');
    }
    backslashes = 0;
    out += c;
  }
  // A run at the end stands before the closing quote: double it.
  out.append(2 * backslashes, u'\\');
  out += u'"';
}

}  // namespace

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
        cp = 0xFFFD;
      }
    }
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

std::u16string build_command_line(const std::filesystem::path& exe,
                                  const std::vector<std::string>& args) {
  // A Windows file name cannot hold a double quote, so the program name goes
  // in between plain quotes, unescaped (the runtime reads it that way too).
  std::u16string line = u"\"" + utf8_to_utf16(util::to_utf8(exe)) + u"\"";
  for (const std::string& arg : args) {
    line += u' ';
    append_quoted(line, utf8_to_utf16(arg));
  }
  line += u'\0';
  return line;
}

std::optional<std::u16string> build_env_block(const EnvList& env) {
  if (env.empty()) return std::nullopt;
  std::u16string block;
  for (const auto& [name, value] : env) {
    block += utf8_to_utf16(name);
    block += u'=';
    block += utf8_to_utf16(value);
    block += u'\0';
  }
  block += u'\0';
  return block;
}

}  // namespace vurn::common
