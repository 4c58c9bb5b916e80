/*
 * Checks agent ids against a fixed ASCII alphabet and perch ids against what can name one
 * directory, and builds one-line refusal texts for both. validate_perch_id tests in a fixed order:
 * empty, too long, not UTF-8, control bytes, separators, a leading dot, and then, where
 * windows_file_names holds, windows_name_fault. So a perch id is only judged as a device name once
 * it is known to be short, valid text. Refusal texts show the id through printable_id, and
 * InvalidPerchId::display first cuts an over-long id at a character boundary.
 */
#include "store/id_validate.h"

#include <array>
#include <string>

#include "util/utf8.h"

namespace vurn::common {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void append_hex(std::string& out, unsigned char c) {
  out += "\\x";
  // High nibble first, then low: byte 0x1B becomes "\x1B".
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// How much of an id too long to be one its refusal shows.
constexpr std::size_t kShownBytes = 64;

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

// "CON", "COM1", "LPT²" and the rest: Windows opens the device whatever the
// extension, and ignores blanks before the extension.
bool is_device_name(std::string_view name) {
  // Only the part before the first dot counts, and blanks before it are trimmed, so "com1.txt" and
  // "COM1 .log" both reduce to "COM1".
  std::string_view base = name.substr(0, name.find('.'));
  while (base.ends_with(' ')) base.remove_suffix(1);
  for (const std::string_view device : {"CON", "PRN", "AUX", "NUL"}) {
    if (equals_ignoring_ascii_case(base, device)) return true;
  }
  // Anything shorter than four bytes cannot be COMn or LPTn.
  if (base.size() < 4) return false;
  const std::string_view head = base.substr(0, 3);
  if (!equals_ignoring_ascii_case(head, "COM") && !equals_ignoring_ascii_case(head, "LPT")) {
    return false;
  }
  const std::string_view digit = base.substr(3);
  // One ASCII digit from 1 to 9, so "COM0" and "COM10" are not device names.
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  // Superscript one, two and three (U+00B9, U+00B2, U+00B3) count as digits.
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

}  // namespace

std::string InvalidAgentId::display() const {
  return "invalid agent_id '" + id + "': must match [A-Za-z0-9_-]{1,64}";
}

std::expected<void, InvalidAgentId> validate_agent_id(std::string_view id) {
  // Length is counted in bytes and tested before the alphabet.
  if (id.empty() || id.size() > MAX_AGENT_ID_BYTES)
    return std::unexpected(InvalidAgentId{std::string(id)});
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return std::unexpected(InvalidAgentId{std::string(id)});
  }
  return {};
}

std::string InvalidPerchId::display() const {
  if (id.size() <= MAX_PERCH_ID_BYTES)
    return "invalid perch id " + printable_id(id) + ": " + reason;
  // Cut at a character boundary, so the start shown is still the id's own text.
  std::size_t cut = kShownBytes;
  while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) --cut;
  // id is longer than kShownBytes here, so id[cut] exists. The loop steps back over continuation
  // bytes (10xxxxxx) to a lead byte, which the prefix then leaves out, so no sequence is split.
  std::string shown = printable_id(std::string_view(id).substr(0, cut));
  // printable_id ends in a closing quote, so "..." goes just inside it: 'abc' becomes 'abc...'.
  shown.insert(shown.size() - 1, "...");
  return "invalid perch id " + shown + ": " + reason;
}

std::expected<void, InvalidPerchId> validate_perch_id(std::string_view id) {
  // Every refusal keeps the whole id; display shortens it later if it is over the cap.
  const auto refuse = [&](std::string reason) {
    return std::unexpected(InvalidPerchId{std::string(id), std::move(reason)});
  };
  if (id.empty()) return refuse("it is empty");
  if (id.size() > MAX_PERCH_ID_BYTES) {
    return refuse("it is " + std::to_string(id.size()) + " bytes long, more than " +
                  std::to_string(MAX_PERCH_ID_BYTES));
  }
  if (!util::valid_utf8(id)) return refuse("it is not valid UTF-8");
  for (const char c : id) {
    if (is_control(static_cast<unsigned char>(c))) return refuse("it holds a control character");
  }
  if (id.find_first_of("/\\:") != std::string_view::npos) {
    return refuse("it holds \"/\", \"\\\" or \":\"");
  }
  if (id.front() == '.') return refuse("it begins with \".\"");
  if (windows_file_names()) {
    if (auto fault = windows_name_fault(id)) return refuse(std::move(*fault));
  }
  return {};
}

bool is_perch_id_component(std::string_view id) { return validate_perch_id(id).has_value(); }

std::optional<std::string> windows_name_fault(std::string_view name) {
  // Tested before the device rule, so "CON." is refused for its ending.
  if (name.ends_with('.') || name.ends_with(' ')) return "it ends in \".\" or a blank";
  if (is_device_name(name)) return "it is a device name on Windows";
  return std::nullopt;
}

std::string printable_id(std::string_view text) {
  std::string out = "'";
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (is_control(c)) append_hex(out, c);
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A well-formed sequence is kept; every byte of an ill-formed one is shown.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    const std::string_view seq = text.substr(i, len);
    // The size test fails when the text ends in the middle of a sequence.
    if (len > 1 && seq.size() == len && util::valid_utf8(seq)) {
      out += seq;
      i += len;
    } else {
      // Only the lead byte is escaped here. The bytes after it are judged on their own, so
      // continuation bytes are escaped too.
      append_hex(out, c);
      ++i;
    }
  }
  return out + "'";
}

}  // namespace vurn::common
