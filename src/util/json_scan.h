#pragma once
/// One pass over a JSON text that checks it as the readers of outside JSON
/// take it (nlohmann's parser, strict, behind the nesting limit of
/// `json_depth`) and whether it is UTF-8, and hands what it meets to a
/// reader of events: no tree is built and no string copied.
#include <string>
#include <string_view>

namespace vurn::util {

/// A string of the text as it stands between its quotes, escapes not yet
/// decoded. The decoding reads only what the scanner has checked: a raw
/// text from elsewhere decodes in some way, never out of its bounds.
class JsonString {
 public:
  JsonString(std::string_view raw, bool escaped) : raw_(raw), escaped_(escaped) {}

  /// The bytes between the quotes.
  std::string_view raw() const { return raw_; }
  /// Whether the decoded string is `text`, byte for byte.
  bool equals(std::string_view text) const;
  /// Appends the decoded string to `out`.
  void append_to(std::string& out) const;

 private:
  std::string_view raw_;
  /// `raw_` holds a backslash: without one it is the string itself.
  bool escaped_;
};

/// What kind of value `JsonEvents::scalar` reports.
enum class JsonScalar { number, boolean, null };

/// What the scanner meets, in the order of the text; each does nothing
/// unless overridden. Once the text turns out not to be JSON the events
/// stop, and those before mean nothing.
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual void begin_object() {}
  virtual void end_object() {}
  virtual void begin_array() {}
  virtual void end_array() {}
  /// The name of the member whose value comes next.
  virtual void key(const JsonString&) {}
  virtual void string(const JsonString&) {}
  virtual void scalar(JsonScalar) {}
};

/// What one pass found.
struct JsonScan {
  /// The text is one value that `nlohmann::json::parse(text, nullptr,
  /// false)` accepts and `json_depth_within(text)` allows.
  bool json = false;
  /// The whole text is well-formed UTF-8, as `valid_utf8` says.
  bool utf8 = false;
  bool operator==(const JsonScan&) const = default;
};

/// Scans `text` once and tells `events` what it holds. The parser's rules,
/// kept here to the byte: a byte-order mark may open the text; white space
/// is blank, tab, line feed and carriage return; a NUL byte after the value
/// ends the text (what follows it is not JSON, though the nesting limit and
/// the UTF-8 check still read it); a number whose double is infinite is
/// refused.
JsonScan scan_json(std::string_view text, JsonEvents& events);

}  // namespace vurn::util
