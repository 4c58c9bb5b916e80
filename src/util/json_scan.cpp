#include "util/json_scan.h"

#include <algorithm>
#include <bit>
#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "util/json_depth.h"
#include "util/utf8.h"

namespace vurn::util {
namespace {

constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kLowSeven = 0x7F7F7F7F7F7F7F7FULL;
constexpr std::uint64_t kTopBits = 0x8080808080808080ULL;

/// The top bit of each byte of `word` that a string cannot take as it is:
/// its closing quote, a backslash, a control character or a byte of a
/// sequence beyond ASCII. On the low seven bits of a byte, adding 0x60 sets
/// the top bit exactly when the byte is 0x20 or more, and adding 0x7F to it
/// XOR a character exactly when the byte is another; no sum carries into
/// the next byte, so every mark is exact.
constexpr std::uint64_t string_stops(std::uint64_t word) {
  const std::uint64_t low = word & kLowSeven;
  const std::uint64_t plain = (low + kEveryByte * 0x60) & ((low ^ (kEveryByte * '"')) + kLowSeven) &
                              ((low ^ (kEveryByte * '\\')) + kLowSeven);
  return (~plain | word) & kTopBits;
}

/// Which byte of a word, in the order of the text, holds the first mark.
std::size_t first_marked(std::uint64_t marks) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(marks)) / 8;
  }
}

/// The value of four hex digits (either case) at the start of `s`, or -1.
int hex4(std::string_view s) {
  if (s.size() < 4) return -1;
  int value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = s[i];
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

bool high_surrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool low_surrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
bool digit(char c) { return c >= '0' && c <= '9'; }

/// One escape decoded: the bytes it stands for and how much of the raw
/// text it took.
struct Decoded {
  char bytes[4];
  std::size_t size = 0;
  std::size_t used = 0;
};

/// Decodes the escape at the start of `raw` (a backslash first). What the
/// scanner never lets through (a cut or unknown escape, a lone surrogate)
/// stands for itself, one byte.
Decoded decode_escape(std::string_view raw) {
  Decoded d;
  d.bytes[0] = raw[0];
  d.size = d.used = 1;
  if (raw.size() < 2) return d;
  const auto simple = [&](char c) {
    d.bytes[0] = c;
    d.used = 2;
    return d;
  };
  switch (raw[1]) {
    case '"': return simple('"');
    case '\\': return simple('\\');
    case '/': return simple('/');
    case 'b': return simple('\b');
    case 'f': return simple('\f');
    case 'n': return simple('\n');
    case 'r': return simple('\r');
    case 't': return simple('\t');
    case 'u': break;
    default: return d;
  }
  const int first = hex4(raw.substr(2));
  if (first < 0 || low_surrogate(first)) return d;
  std::uint32_t point = static_cast<std::uint32_t>(first);
  d.used = 6;
  if (high_surrogate(first)) {
    const int second =
        raw.size() >= 12 && raw[6] == '\\' && raw[7] == 'u' ? hex4(raw.substr(8)) : -1;
    if (!low_surrogate(second)) {
      d.used = 1;
      return d;
    }
    point = 0x10000 + ((point - 0xD800) << 10) + (static_cast<std::uint32_t>(second) - 0xDC00);
    d.used = 12;
  }
  const auto byte = [](std::uint32_t b) {
    return static_cast<char>(static_cast<unsigned char>(b));
  };
  if (point < 0x80) {
    d.bytes[0] = byte(point);
    d.size = 1;
  } else if (point < 0x800) {
    d.bytes[0] = byte(0xC0 | (point >> 6));
    d.bytes[1] = byte(0x80 | (point & 0x3F));
    d.size = 2;
  } else if (point < 0x10000) {
    d.bytes[0] = byte(0xE0 | (point >> 12));
    d.bytes[1] = byte(0x80 | ((point >> 6) & 0x3F));
    d.bytes[2] = byte(0x80 | (point & 0x3F));
    d.size = 3;
  } else {
    d.bytes[0] = byte(0xF0 | (point >> 18));
    d.bytes[1] = byte(0x80 | ((point >> 12) & 0x3F));
    d.bytes[2] = byte(0x80 | ((point >> 6) & 0x3F));
    d.bytes[3] = byte(0x80 | (point & 0x3F));
    d.size = 4;
  }
  return d;
}

/// Calls `piece` with the decoded string in pieces, in order, and stops
/// when it returns false.
template <class Piece>
void each_decoded_piece(std::string_view raw, Piece piece) {
  while (!raw.empty()) {
    const std::size_t slash = raw.find('\\');
    if (slash != 0) {
      if (!piece(raw.substr(0, slash))) return;
      if (slash == std::string_view::npos) return;
      raw.remove_prefix(slash);
    }
    const Decoded d = decode_escape(raw);
    if (!piece(std::string_view(d.bytes, d.size))) return;
    raw.remove_prefix(d.used);
  }
}

/// Whether a number the grammar took is one the parser refuses: its
/// conversion to double, as the parser makes it (the locale's decimal
/// point in place of '.'), is infinite.
bool overflows(std::string_view number) {
  const std::lconv* locale = std::localeconv();
  const char point =
      locale != nullptr && locale->decimal_point != nullptr ? *locale->decimal_point : '.';
  std::string text(number);
  std::replace(text.begin(), text.end(), '.', point);
  return !std::isfinite(std::strtod(text.c_str(), nullptr));
}

class Scanner {
 public:
  Scanner(std::string_view text, JsonEvents& events)
      : at_(text.data()), end_(text.data() + text.size()), events_(events) {}

  JsonScan run();

 private:
  /// Where a container's value or member sequence stands; `done` once the
  /// outcome is known.
  enum class Step { value, member, after_value, done };

  /// One step from where `at_` stands, returning the next.
  Step step_value();
  Step step_member();
  Step step_after_value();
  Step done(JsonScan outcome) {
    outcome_ = outcome;
    return Step::done;
  }

  /// Enters the object or array whose opening bracket is at `at_`, or
  /// leaves the one whose closing bracket is there.
  void open(bool object);
  void close(bool object);
  bool in_object() const { return (objects_ >> (depth_ - 1) & 1) != 0; }

  /// The text is no JSON from `at` on; everything before it was checked
  /// as UTF-8, whole sequences only.
  JsonScan refuse(const char* at) const { return {false, valid_utf8(rest(at))}; }
  std::string_view rest(const char* from) const {
    return {from, static_cast<std::size_t>(end_ - from)};
  }
  void skip_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }
  bool next_is(char c) const { return at_ != end_ && *at_ == c; }

  /// Steps from the opening quote at `at_` to the closing one, or returns
  /// false with `at_` where the string fails; `escaped` tells whether it
  /// holds an escape.
  bool string(bool& escaped);
  /// Steps over the escape whose backslash is at `at_`, or returns false
  /// with `at_` still there.
  bool escape();
  /// Steps over the number that starts at `at_`, or returns false; the
  /// caller names its start as the fault.
  bool number();
  /// Steps over `word` at `at_`, or returns false.
  bool literal(std::string_view word);

  const char* at_;
  const char* end_;
  JsonEvents& events_;
  /// Bit d is set when the container at depth d + 1 is an object.
  std::uint64_t objects_ = 0;
  std::size_t depth_ = 0;
  static_assert(MAX_JSON_DEPTH <= 64, "one bit a level");
  JsonScan outcome_{};
};

bool Scanner::string(bool& escaped) {
  ++at_;
  escaped = false;
  for (;;) {
    // Most of a string is ASCII that needs no look: eight bytes at a time.
    while (end_ - at_ >= 8) {
      std::uint64_t word;
      std::memcpy(&word, at_, 8);
      if (const std::uint64_t stops = string_stops(word); stops != 0) {
        at_ += first_marked(stops);
        break;
      }
      at_ += 8;
    }
    if (at_ == end_) return false;
    const auto c = static_cast<unsigned char>(*at_);
    if (c == '"') return true;
    if (c == '\\') {
      if (!escape()) return false;
      escaped = true;
    } else if (c < 0x20) {
      return false;
    } else if (c < 0x80) {
      ++at_;
    } else {
      const std::size_t size = utf8_sequence_length(rest(at_), 0);
      if (size == 0) return false;
      at_ += size;
    }
  }
}

bool Scanner::escape() {
  const std::string_view text = rest(at_);
  if (text.size() < 2) return false;
  switch (text[1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': at_ += 2; return true;
    case 'u': break;
    default: return false;
  }
  // A low surrogate may only follow a high one, which must have it.
  const int first = hex4(text.substr(2));
  if (first < 0 || low_surrogate(first)) return false;
  if (!high_surrogate(first)) {
    at_ += 6;
    return true;
  }
  if (text.size() < 8 || text[6] != '\\' || text[7] != 'u' || !low_surrogate(hex4(text.substr(8))))
    return false;
  at_ += 12;
  return true;
}

bool Scanner::number() {
  const char* start = at_;
  if (next_is('-')) ++at_;
  if (at_ == end_ || !digit(*at_)) return false;
  const char* whole = at_;
  if (*at_ == '0') {
    ++at_;
  } else {
    while (at_ != end_ && digit(*at_)) ++at_;
  }
  const std::int64_t whole_digits = at_ - whole;
  if (next_is('.')) {
    ++at_;
    if (at_ == end_ || !digit(*at_)) return false;
    while (at_ != end_ && digit(*at_)) ++at_;
  }
  std::int64_t exponent = 0;
  if (next_is('e') || next_is('E')) {
    ++at_;
    const bool negative = next_is('-');
    if (next_is('+') || next_is('-')) ++at_;
    if (at_ == end_ || !digit(*at_)) return false;
    // Far past any double either way, so held at a bound.
    constexpr std::int64_t kBound = 1 << 20;
    for (; at_ != end_ && digit(*at_); ++at_) {
      exponent = std::min(exponent * 10 + (*at_ - '0'), kBound);
    }
    if (negative) exponent = -exponent;
  }
  // Below 10^308 a double is never infinite; only a number that may reach
  // it is converted.
  return whole_digits + exponent <= 308 ||
         !overflows({start, static_cast<std::size_t>(at_ - start)});
}

bool Scanner::literal(std::string_view word) {
  if (rest(at_).substr(0, word.size()) != word) return false;
  at_ += word.size();
  return true;
}

void Scanner::open(bool object) {
  objects_ =
      object ? objects_ | std::uint64_t{1} << depth_ : objects_ & ~(std::uint64_t{1} << depth_);
  ++depth_;
  ++at_;
  if (object) {
    events_.begin_object();
  } else {
    events_.begin_array();
  }
}

void Scanner::close(bool object) {
  ++at_;
  --depth_;
  if (object) {
    events_.end_object();
  } else {
    events_.end_array();
  }
}

Scanner::Step Scanner::step_value() {
  skip_space();
  if (at_ == end_) return done(refuse(at_));
  const char* start = at_;
  switch (*at_) {
    case '{':
    case '[': {
      if (depth_ == MAX_JSON_DEPTH) return done(refuse(at_));
      const bool object = *at_ == '{';
      open(object);
      skip_space();
      if (!next_is(object ? '}' : ']')) return object ? Step::member : Step::value;
      close(object);
      break;
    }
    case '"': {
      bool escaped = false;
      if (!string(escaped)) return done(refuse(at_));
      events_.string(JsonString({start + 1, static_cast<std::size_t>(at_ - start - 1)}, escaped));
      ++at_;
      break;
    }
    case 't':
    case 'f':
      if (!literal(*at_ == 't' ? "true" : "false")) return done(refuse(start));
      events_.scalar(JsonScalar::boolean);
      break;
    case 'n':
      if (!literal("null")) return done(refuse(start));
      events_.scalar(JsonScalar::null);
      break;
    default:
      if (*at_ != '-' && !digit(*at_)) return done(refuse(at_));
      if (!number()) return done(refuse(start));
      events_.scalar(JsonScalar::number);
      break;
  }
  return Step::after_value;
}

Scanner::Step Scanner::step_member() {
  // White space is behind: a name, its colon, then the value.
  if (!next_is('"')) return done(refuse(at_));
  const char* start = at_;
  bool escaped = false;
  if (!string(escaped)) return done(refuse(at_));
  events_.key(JsonString({start + 1, static_cast<std::size_t>(at_ - start - 1)}, escaped));
  ++at_;
  skip_space();
  if (!next_is(':')) return done(refuse(at_));
  ++at_;
  return Step::value;
}

Scanner::Step Scanner::step_after_value() {
  skip_space();
  if (depth_ == 0) {
    if (at_ == end_) return done({true, true});
    // The parser reads a NUL byte as the end of its input.
    if (*at_ != '\0') return done(refuse(at_));
    const std::string_view after = rest(at_ + 1);
    return done({json_depth_within(after), valid_utf8(after)});
  }
  const bool object = in_object();
  if (next_is(',')) {
    ++at_;
    skip_space();
    return object ? Step::member : Step::value;
  }
  if (!next_is(object ? '}' : ']')) return done(refuse(at_));
  close(object);
  return Step::after_value;
}

JsonScan Scanner::run() {
  // The parser skips a byte-order mark before anything, white space too.
  if (rest(at_).starts_with("\xEF\xBB\xBF")) at_ += 3;
  Step step = Step::value;
  for (;;) {
    switch (step) {
      case Step::value: step = step_value(); break;
      case Step::member: step = step_member(); break;
      case Step::after_value: step = step_after_value(); break;
      case Step::done: return outcome_;
    }
  }
}

}  // namespace

bool JsonString::equals(std::string_view text) const {
  if (!escaped_) return raw_ == text;
  bool same = true;
  each_decoded_piece(raw_, [&](std::string_view piece) {
    same = text.starts_with(piece);
    text.remove_prefix(same ? piece.size() : 0);
    return same;
  });
  return same && text.empty();
}

void JsonString::append_to(std::string& out) const {
  if (!escaped_) {
    out.append(raw_);
    return;
  }
  each_decoded_piece(raw_, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
}

JsonScan scan_json(std::string_view text, JsonEvents& events) {
  return Scanner(text, events).run();
}

}  // namespace vurn::util
