#include "support/json_cases.h"

#include <cstddef>
#include <vector>

namespace vurn::test {
namespace {

using namespace std::string_literals;

template <class T>
const T& pick(const std::vector<T>& from, std::mt19937& rng) {
  return from[rng() % from.size()];
}

std::string space(std::mt19937& rng) {
  static const std::vector<std::string> spaces = {"", "", "", " ", "\t", "\r\n", "\n  "};
  return pick(spaces, rng);
}

/// A string's inside: plain text and the pieces a reader must decode.
std::string string_body(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      // Words, and brackets that are no JSON inside a string.
      "text", "thinking", "user", "a b", "[{", "]}", ",:",
      // Escapes of every kind, surrogate pairs and an escaped NUL among them.
      "\\\"", "\\\\", "\\/", "\\b\\f\\n\\r\\t", "\\u0041", "\\u00e9", "\\u20AC", "\\ud83d\\ude00",
      "\\uD83D\\uDE00", "\\u0000",
      // UTF-8 of two, three and four bytes, and DEL.
      "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x7F"};
  std::string body;
  for (std::size_t n = rng() % 4; n > 0; --n) body += pick(pieces, rng);
  return body;
}

const std::vector<std::string>& numbers() {
  static const std::vector<std::string> all = {
      // The grammar's forms.
      "0", "-0", "7", "-12", "3.25", "1e5", "1E+5", "2.5e-3",
      // The edges of the double range, where the parser refuses what is infinite.
      "0e99999", "1e308", "1e309", "-1e309", "1e-400", "1.7976931348623157e308",
      "1.7976931348623159e308", "1" + std::string(308, '0'), "1" + std::string(309, '0'),
      "0." + std::string(400, '0') + "1e700",
      // Integers past 64 bits.
      "18446744073709551615", "18446744073709551616", "-9223372036854775809"};
  return all;
}

}  // namespace

std::string random_json(std::mt19937& rng, int depth) {
  const unsigned kind = rng() % (depth > 0 ? 7 : 4);
  switch (kind) {
    case 0:
    case 3: return "\"" + string_body(rng) + "\"";
    case 1: return pick(numbers(), rng);
    case 2: {
      static const std::vector<std::string> literals = {"true", "false", "null"};
      return pick(literals, rng);
    }
    case 4:
    case 5: {
      std::string text = "{" + space(rng);
      for (std::size_t n = rng() % 4; n > 0; --n) {
        text += "\"" + string_body(rng) + "\"" + space(rng) + ":" + space(rng) +
                random_json(rng, depth - 1) + space(rng) + (n > 1 ? "," + space(rng) : "");
      }
      return text + "}";
    }
    default: {
      std::string text = "[" + space(rng);
      for (std::size_t n = rng() % 4; n > 0; --n) {
        text += random_json(rng, depth - 1) + space(rng) + (n > 1 ? "," + space(rng) : "");
      }
      return text + "]";
    }
  }
}

std::string mutated(std::string text, std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      // What JSON's syntax turns on.
      "\"", "\\", "{", "}", "[", "]", ":", ",", " ", "\r", "/*", "tru", "x",
      // What UTF-8 and the parser's ends turn on.
      "\0"s, "\x1F", "\x80", "\xC3", "\xFF", "\xED\xA0\x80", "\xEF\xBB\xBF",
      // Escapes cut short or left alone, and the pieces of a number.
      "\\u", "\\ud83d", "\\udc00", "e", ".", "-", "+", "0", "1e999"};
  for (std::size_t n = 1 + rng() % 3; n > 0; --n) {
    const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
    switch (rng() % 4) {
      case 0:
        if (at < text.size()) text.replace(at, 1, pick(pieces, rng));
        break;
      case 1: text.insert(at, pick(pieces, rng)); break;
      case 2: text.erase(at, rng() % 4); break;
      default: text.resize(at); break;
    }
  }
  return text;
}

}  // namespace vurn::test
