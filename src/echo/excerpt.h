#pragma once
/// The transcript excerpt an echo-commune run hands to its summariser: the
/// conversational lines of a Claude Code transcript written after a cut-off,
/// the newest of them within a byte budget, copied into a file of their own.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace vurn::echo {

/// True for a line worth summarising: JSON whose `timestamp` (RFC 3339) lies
/// in a second after `cutoff`, of type "user" with content that carries no
/// tool result, or of type "assistant" with a text or thinking block.
/// Every malformed or unexpected line is simply false. The line is read as
/// nlohmann's parser reads it (`util::scan_json`): of a repeated name the
/// last value counts, and names and values are compared decoded.
bool keep_line(std::string_view line, std::int64_t cutoff);

/// What the copy makes of one line.
enum class LineVerdict { kept, dropped, unreadable };

/// `unreadable` for a line that is not UTF-8 (all of it, whatever the JSON
/// is), else `kept` when `keep_line` keeps it, else `dropped`; one pass.
LineVerdict judge_line(std::string_view line, std::int64_t cutoff);

/// What a finished copy wrote.
struct ExcerptCounts {
  std::uint64_t bytes_written = 0;
  std::uint64_t lines_written = 0;
  /// Lines that could not be read (not UTF-8 among them); skipped.
  std::uint64_t unreadable_lines = 0;
  bool operator==(const ExcerptCounts&) const = default;
};

/// Reads `source` once, line by line, and writes into `destination` (created
/// or truncated) the newest lines that `keep_line` keeps whose total, each
/// with its line feed, stays within `cap` bytes, in transcript order. Never
/// half a line: a line longer than `cap` (its carriage return counted) is
/// passed over as it is read, never held, judged or counted, and changes
/// nothing else; one of `cap` bytes without a carriage return is judged
/// (counted when it is not UTF-8) but cannot be kept. Each line is judged
/// where it lies in the read buffer: memory holds only the kept lines and
/// that buffer, which grows to twice the longest line it held, so within
/// twice the cap. A source that is no regular file, or cannot be opened,
/// fails before the destination is touched.
[[nodiscard]] std::expected<ExcerptCounts, std::error_code> extract_excerpt(
    const std::filesystem::path& source, const std::filesystem::path& destination,
    std::int64_t cutoff, std::uint64_t cap);

/// The outcome of making the excerpt.
struct ExcerptOk {
  ExcerptCounts counts;
  bool operator==(const ExcerptOk&) const = default;
};
/// The transcript (or another file the copy needed) does not exist.
struct ExcerptMissing {
  bool operator==(const ExcerptMissing&) const = default;
};
/// Any other failure of the copy, with the system's description.
struct ExcerptIoErr {
  std::string error;
  bool operator==(const ExcerptIoErr&) const = default;
};
using ExcerptSource = std::variant<ExcerptOk, ExcerptMissing, ExcerptIoErr>;

/// Success is `ExcerptOk`; a not-found error `ExcerptMissing`; any other
/// error `ExcerptIoErr` with its text.
ExcerptSource excerpt_source(const std::expected<ExcerptCounts, std::error_code>& result);

/// The outcome as a report: the counts and "ok", "missing" or "io_err"
/// (zeros for the last two; the error text is not part of it).
struct ExcerptTag {
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
  std::uint64_t unreadable = 0;
  std::string tag;
  bool operator==(const ExcerptTag&) const = default;
};
ExcerptTag excerpt_source_tag(const ExcerptSource& source);

/// Whether the run advances the Self's commune cursor: yes for `ExcerptOk`
/// (the window is consumed) and `ExcerptIoErr` (a failure that repeats must
/// not make every later run redo the window), no for `ExcerptMissing` (the
/// next run retries it).
bool should_bump_cursor(const ExcerptSource& source);

}  // namespace vurn::echo
