#include "util/command_line.h"

#include "util/path.h"
#include "util/utf8.h"

namespace vurn::util {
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

std::u16string build_command_line(const std::filesystem::path& exe,
                                  const std::vector<std::string>& args) {
  // A Windows file name cannot hold a double quote, so the program name goes
  // in between plain quotes, unescaped (the runtime reads it that way too).
  std::u16string line = u"\"" + utf8_to_utf16(to_utf8(exe)) + u"\"";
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

}  // namespace vurn::util
