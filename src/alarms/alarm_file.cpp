/*
 * Reads, writes and edits a Self's alarm file. `parse_alarm_list` limits nesting depth before
 * nlohmann parses the text, then keeps only well-formed elements; `load_with_mtime` adds the
 * modification time and a readability flag on top of it. `alarm_file_text` produces a fixed
 * layout, and `write_back_checked` enforces the size cap and retries the atomic replace.
 * `update_alarm_file` ties these together under the lock: read, let the caller edit, and write
 * only when needed. `add_missing` and `remove_each` edit the list as a multiset.
 */
#include "alarms/alarm_file.h"

#include <algorithm>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "store/read_caps.h"
#include "store/vurnery.h"
#include "util/file_lock.h"
#include "util/flush_file.h"
#include "util/fs.h"
#include "util/json_depth.h"
#include "util/path.h"
#include "util/quoted.h"

namespace vurn::alarms {
namespace {

using json = nlohmann::ordered_json;

// A JSON string as JSON.stringify writes it: the quote, the backslash and the
// controls below U+0020 escaped, everything else (non-ASCII, "/") as it is.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  // The loop works byte by byte, so multi-byte UTF-8 sequences are copied unchanged; none of their
  // bytes is below 0x80.
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        // Only controls without a short escape reach here, and DEL (0x7F) is not among them. For
        // 0x1F the high nibble gives '1' and the low nibble gives 'f'.
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::optional<std::int64_t> int64_member(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  // The unsigned test must come first, because nlohmann stores non-negative integers as unsigned
  // and `is_number_integer` is also true for them. This way 9223372036854775808 is refused instead
  // of wrapping to a negative value. Floats such as 1.0 and booleans fail both tests.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::string shown(const fs::path& path) { return util::quoted_text(util::to_utf8(path)); }

}  // namespace

std::optional<std::vector<PulseEntry>> parse_alarm_list(std::string_view text) {
  // Past the nesting limit the file is as malformed as one that does not parse.
  if (!util::json_depth_within(text)) return std::nullopt;
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  std::vector<PulseEntry> entries;
  for (const json& el : doc) {
    // A bad element is skipped, not fatal, so one damaged entry does not cost the others.
    if (!el.is_object()) continue;
    const auto epoch = int64_member(el, "epoch");
    const auto msg = el.find("message");
    if (!epoch || msg == el.end() || !msg->is_string()) continue;
    entries.push_back({*epoch, msg->get<std::string>()});
  }
  return entries;
}

LoadedAlarms load_with_mtime(const fs::path& path) {
  LoadedAlarms out;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // A missing file, or one whose status cannot be read, leaves `readable` at its default true,
  // with no entries and no time.
  if (ec || !fs::exists(st)) return out;
  const auto mtime = fs::last_write_time(path, ec);
  if (!ec) out.mtime = mtime;
  // Set false before the read, so every early return below reports the file as unreadable.
  out.readable = false;
  // A file larger than the cap fails this read and is reported as unreadable.
  const auto text = util::read_file(path, common::ALARM_FILE_CAP);
  if (!text) return out;
  auto entries = parse_alarm_list(*text);
  if (!entries) return out;
  out.entries = std::move(*entries);
  out.readable = true;
  return out;
}

std::string alarm_file_text(const std::vector<PulseEntry>& entries) {
  if (entries.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out += "  {\n    \"epoch\": ";
    out += std::to_string(entries[i].epoch);
    out += ",\n    \"message\": ";
    append_json_string(out, entries[i].message);
    out += "\n  }";
    // A comma follows every entry but the last. No line break is added after the closing bracket.
    out += i + 1 < entries.size() ? ",\n" : "\n";
  }
  out += "]";
  return out;
}

std::expected<void, std::error_code> write_back_checked(const fs::path& path,
                                                        const std::vector<PulseEntry>& entries) {
  const std::string text = alarm_file_text(entries);
  // A file past the readers' cap would read as damaged: every alarm in it
  // would be lost to the listener.
  if (text.size() > common::ALARM_FILE_CAP) return std::unexpected(util::FileFault::over_cap);
  // On Windows a reader that has the file open without delete sharing makes
  // the replacing rename fail for as long as it reads; readers are brief.
  std::expected<void, std::error_code> written;
  // Up to ten attempts, with waits of 10, 20, … 90 ms between them: 450 ms at most. The last error
  // is what gets returned.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
    written = util::atomic_write_string(path, text);
    if (written) break;
  }
  if (!written) return written;
  // The entries are in the file; a failed flush leaves them to the system's
  // own write-back.
  (void)util::flush_to_disk(path);
  return {};
}

void write_back(const fs::path& path, const std::vector<PulseEntry>& entries) {
  (void)write_back_checked(path, entries);
}

std::expected<std::vector<PulseEntry>, std::string> update_alarm_file(
    const fs::path& path, const std::function<void(std::vector<PulseEntry>&)>& change,
    std::chrono::milliseconds lock_timeout) {
  auto lock = util::FileLock::acquire(common::alarm_lock_path(path), lock_timeout);
  if (!lock) {
    // A timeout gets its own message naming the wait; any other lock failure passes the system's
    // message through.
    if (lock.error() == std::errc::timed_out) {
      return std::unexpected("the alarm file " + shown(path) +
                             " stayed locked by another writer for " +
                             std::to_string(lock_timeout.count()) + " ms");
    }
    return std::unexpected("cannot lock the alarm file " + shown(path) + ": " +
                           lock.error().message());
  }
  std::vector<PulseEntry> entries;
  // A missing file starts as an empty list. `existed` also forces a write below, so the file gets
  // created even when `change` adds nothing (it becomes "[]").
  const bool existed = util::exists(path);
  if (existed) {
    const auto text = util::read_file(path, common::ALARM_FILE_CAP);
    if (!text) {
      return std::unexpected("cannot read the alarm file " + shown(path) + ": " +
                             text.error().message());
    }
    auto parsed = parse_alarm_list(*text);
    // The change callback never runs on a damaged file, so its contents cannot be overwritten.
    if (!parsed) {
      return std::unexpected("the alarm file " + shown(path) +
                             " is not a JSON array of alarms; it was left as it is");
    }
    entries = std::move(*parsed);
  }
  const std::vector<PulseEntry> before = entries;
  change(entries);
  // An existing file whose list is unchanged is not rewritten, so its modification time stays as
  // it was.
  if (existed && entries == before) return entries;
  if (auto w = write_back_checked(path, entries); !w) {
    return std::unexpected("cannot write the alarm file " + shown(path) + ": " +
                           w.error().message());
  }
  return entries;
}

void add_missing(std::vector<PulseEntry>& entries, const std::vector<PulseEntry>& wanted) {
  // Each existing entry can match only one wanted entry. With entries {A} and wanted {A, A, B},
  // the first A matches, the rest are appended, giving {A, A, B}.
  std::vector<PulseEntry> unmatched = entries;
  for (const PulseEntry& w : wanted) {
    const auto it = std::find(unmatched.begin(), unmatched.end(), w);
    if (it != unmatched.end()) {
      unmatched.erase(it);
    } else {
      entries.push_back(w);
    }
  }
}

void remove_each(std::vector<PulseEntry>& entries, const std::vector<PulseEntry>& gone) {
  for (const PulseEntry& g : gone) {
    const auto it = std::find(entries.begin(), entries.end(), g);
    // Only the first occurrence is erased: entries {A, A} with gone {A} leaves {A}.
    if (it != entries.end()) entries.erase(it);
  }
}

}  // namespace vurn::alarms
