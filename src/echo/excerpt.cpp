#include "echo/excerpt.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <string>

#include "store/time.h"
#include "util/fs.h"
#include "util/json_depth.h"
#include "util/json_scan.h"

namespace vurn::echo {
namespace {

/// The keep rule read off the scanner's events as they come. A repeated
/// name overwrites the earlier value, as in the parser's tree, so every
/// member the rule reads is settled by its last value, and a message by
/// the last value of its own `content`.
class LineRule final : public util::JsonEvents {
 public:
  explicit LineRule(std::int64_t cutoff) : cutoff_(cutoff) {}

  /// Scans `line` afresh; `keeps` then says whether the rule holds.
  util::JsonScan read(std::string_view line) {
    depth_ = 0;
    member_ = Member::other;
    line_is_object_ = false;
    stamp_after_ = false;
    type_ = Type::other;
    content_ = message_ = {};
    block_ = Block::other;
    return util::scan_json(line, *this);
  }
  /// The rule over what the last `read` found in a line that is JSON.
  bool keeps() const {
    if (!line_is_object_ || !stamp_after_) return false;
    switch (type_) {
      case Type::user:
        return content_.kind == Kind::string || content_.kind == Kind::object ||
               (content_.kind == Kind::array && !content_.tool_result);
      case Type::assistant: return content_.kind == Kind::array && content_.text;
      case Type::other: return false;
    }
    return false;
  }
  LineVerdict judge(std::string_view line) {
    const util::JsonScan scan = read(line);
    if (!scan.utf8) return LineVerdict::unreadable;
    return scan.json && keeps() ? LineVerdict::kept : LineVerdict::dropped;
  }

 private:
  /// What an open container is to the rule: the line itself, its message,
  /// the message's content as an array of blocks, one block; or nothing.
  enum class Role : std::uint8_t { other, line, message, blocks, block };
  /// What the value after the last name is to the rule.
  enum class Member : std::uint8_t { other, type, timestamp, message, content, block_type };
  enum class Kind : std::uint8_t { none, string, object, array, other };
  enum class Type : std::uint8_t { other, user, assistant };
  /// A block's type as the rule sorts it: "text" and "thinking" are one.
  enum class Block : std::uint8_t { other, tool_result, text };
  /// The value at /message/content: its kind and, for an array, the types
  /// of the object blocks in it.
  struct Content {
    Kind kind = Kind::none;
    bool tool_result = false;
    bool text = false;
  };

  void begin_object() override { open(value(Kind::object, nullptr)); }
  void begin_array() override { open(value(Kind::array, nullptr)); }
  void end_object() override {
    const Role role = roles_[--depth_];
    if (role == Role::message) content_ = message_;
    if (role == Role::block && block_ == Block::tool_result) message_.tool_result = true;
    if (role == Role::block && block_ == Block::text) message_.text = true;
  }
  void end_array() override { --depth_; }
  void key(const util::JsonString& name) override {
    switch (roles_[depth_ - 1]) {
      case Role::line:
        member_ = name.equals("type")        ? Member::type
                  : name.equals("timestamp") ? Member::timestamp
                  : name.equals("message")   ? Member::message
                                             : Member::other;
        break;
      case Role::message: member_ = name.equals("content") ? Member::content : Member::other; break;
      case Role::block: member_ = name.equals("type") ? Member::block_type : Member::other; break;
      default: member_ = Member::other; break;
    }
  }
  void string(const util::JsonString& text) override { value(Kind::string, &text); }
  void scalar(util::JsonScalar) override { value(Kind::other, nullptr); }

  /// Takes in a value that starts in the open container (a string's text
  /// with it) and returns the role it has if it is a container.
  Role value(Kind kind, const util::JsonString* text) {
    if (depth_ == 0) {
      line_is_object_ = kind == Kind::object;
      return line_is_object_ ? Role::line : Role::other;
    }
    switch (roles_[depth_ - 1]) {
      case Role::line:
        if (member_ == Member::type) {
          type_ = text == nullptr             ? Type::other
                  : text->equals("user")      ? Type::user
                  : text->equals("assistant") ? Type::assistant
                                              : Type::other;
        } else if (member_ == Member::timestamp) {
          stamp_after_ = text != nullptr && after_cutoff(*text);
        } else if (member_ == Member::message) {
          // An object is read into `message_` and settles `content_` as it
          // closes; any other value holds no content.
          if (kind == Kind::object) {
            message_ = {};
            return Role::message;
          }
          content_ = {};
        }
        return Role::other;
      case Role::message:
        if (member_ != Member::content) return Role::other;
        message_ = {kind};
        return kind == Kind::array ? Role::blocks : Role::other;
      case Role::blocks:
        block_ = Block::other;
        return kind == Kind::object ? Role::block : Role::other;
      case Role::block:
        if (member_ == Member::block_type) {
          block_ = text == nullptr                                    ? Block::other
                   : text->equals("tool_result")                      ? Block::tool_result
                   : text->equals("text") || text->equals("thinking") ? Block::text
                                                                      : Block::other;
        }
        return Role::other;
      case Role::other: return Role::other;
    }
    return Role::other;
  }
  void open(Role role) { roles_[depth_++] = role; }

  bool after_cutoff(const util::JsonString& text) {
    stamp_.clear();
    text.append_to(stamp_);
    const auto seconds = common::parse_rfc3339(stamp_);
    return seconds && *seconds > cutoff_;
  }

  std::int64_t cutoff_;
  /// The roles of the open containers, outermost first.
  std::array<Role, util::MAX_JSON_DEPTH> roles_{};
  std::size_t depth_ = 0;
  Member member_ = Member::other;
  bool line_is_object_ = false;
  bool stamp_after_ = false;
  Type type_ = Type::other;
  /// The last message's content, settled when that message closes.
  Content content_;
  /// The content of the message being read.
  Content message_;
  /// The type of the block being read.
  Block block_ = Block::other;
  /// The decoded timestamp, its buffer kept from line to line.
  std::string stamp_;
};

std::error_code last_error() { return {errno != 0 ? errno : EIO, std::generic_category()}; }

/// The newest kept lines whose total (each with its line feed) is within the
/// cap. Adding a line and then dropping from the front keeps the longest
/// such run of the lines seen so far, as one pass over all of them would. A
/// line too long for the cap by itself is left out and changes nothing, as
/// one too long to read is.
class Budget {
 public:
  explicit Budget(std::uint64_t cap) : cap_(cap) {}

  void add(std::string_view line) {
    if (line.size() >= cap_) return;
    total_ += line.size() + 1;
    lines_.emplace_back(line);
    while (total_ > cap_ && !lines_.empty()) {
      const std::uint64_t size = lines_.front().size() + 1;
      total_ = total_ > size ? total_ - size : 0;
      lines_.pop_front();
    }
  }
  const std::deque<std::string>& lines() const { return lines_; }

 private:
  std::uint64_t cap_;
  std::uint64_t total_ = 0;
  std::deque<std::string> lines_;
};

/// Bytes asked of each read, at the least.
constexpr std::size_t kReadBytes = 1 << 16;

/// Reads `in` to its end and hands `take` every line of at most `cap` bytes
/// (a carriage return counted, the line feed not) where it lies in the read
/// buffer, the last one with or without its line feed. A longer line could
/// never be kept: it is passed over as it is read, never held.
template <class Take>
std::expected<void, std::error_code> each_line(std::FILE* in, std::uint64_t cap, Take take) {
  // The start of a line the read cut moves to the front for the next read.
  // The buffer grows to twice the longest such line, so every read fills at
  // least half of it and no byte moves more often than it is read.
  constexpr std::uint64_t kMost = std::numeric_limits<std::size_t>::max() / 4;
  const auto largest =
      static_cast<std::size_t>(std::max<std::uint64_t>(kReadBytes, std::min(cap, kMost) * 2 + 2));
  std::size_t size = kReadBytes;
  auto buffer = std::make_unique_for_overwrite<char[]>(size);
  std::size_t filled = 0;  // bytes in the buffer, a line starting at the first
  std::size_t looked = 0;  // of those, the ones known to hold no line feed
  bool passing = false;    // they belong to a line longer than the cap
  for (;;) {
    errno = 0;
    const std::size_t n = std::fread(buffer.get() + filled, 1, size - filled, in);
    if (n == 0) {
      if (std::ferror(in)) return std::unexpected(last_error());
      break;
    }
    filled += n;
    std::size_t start = 0;
    while (const void* found = std::memchr(buffer.get() + looked, '\n', filled - looked)) {
      const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.get());
      if (!passing && end - start <= cap) take(std::string_view(buffer.get() + start, end - start));
      passing = false;
      start = looked = end + 1;
    }
    const std::size_t left = filled - start;
    if (passing || left > cap) {
      passing = true;
      filled = looked = 0;
      continue;
    }
    if (left > size / 2 && size < largest) {
      size = std::min(size * 2, largest);
      auto grown = std::make_unique_for_overwrite<char[]>(size);
      std::memcpy(grown.get(), buffer.get() + start, left);
      buffer = std::move(grown);
    } else {
      std::memmove(buffer.get(), buffer.get() + start, left);
    }
    filled = looked = left;
  }
  // Nothing is held of a line being passed over.
  if (filled > 0) take(std::string_view(buffer.get(), filled));
  return {};
}

}  // namespace

bool keep_line(std::string_view line, std::int64_t cutoff) {
  LineRule rule(cutoff);
  return rule.read(line).json && rule.keeps();
}

LineVerdict judge_line(std::string_view line, std::int64_t cutoff) {
  return LineRule(cutoff).judge(line);
}

std::expected<ExcerptCounts, std::error_code> extract_excerpt(
    const std::filesystem::path& source, const std::filesystem::path& destination,
    std::int64_t cutoff, std::uint64_t cap) {
  // The transcript is Claude Code's: a link to it is followed, but only a
  // regular file is read (a FIFO would wait for a writer).
  auto opened = util::open_for_reading(source, util::Links::follow);
  if (!opened) return std::unexpected(opened.error());
  util::File in = std::move(*opened);

  ExcerptCounts counts;
  Budget budget(cap);
  LineRule rule(cutoff);
  const auto read = each_line(in.get(), cap, [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    switch (rule.judge(line)) {
      case LineVerdict::kept: budget.add(line); break;
      case LineVerdict::unreadable: ++counts.unreadable_lines; break;
      case LineVerdict::dropped: break;
    }
  });
  if (!read) return std::unexpected(read.error());
  in.reset();

  auto created = util::open_for_writing(destination, util::WriteMode::truncate);
  if (!created) return std::unexpected(created.error());
  util::File out = std::move(*created);
  for (const std::string& kept : budget.lines()) {
    errno = 0;
    if (std::fwrite(kept.data(), 1, kept.size(), out.get()) != kept.size() ||
        std::fputc('\n', out.get()) == EOF) {
      return std::unexpected(last_error());
    }
    counts.bytes_written += kept.size() + 1;
    ++counts.lines_written;
  }
  errno = 0;
  if (std::fflush(out.get()) != 0) return std::unexpected(last_error());
  if (std::fclose(out.release()) != 0) return std::unexpected(last_error());
  return counts;
}

ExcerptSource excerpt_source(const std::expected<ExcerptCounts, std::error_code>& result) {
  if (result) return ExcerptOk{*result};
  if (result.error() == std::errc::no_such_file_or_directory) return ExcerptMissing{};
  return ExcerptIoErr{result.error().message()};
}

ExcerptTag excerpt_source_tag(const ExcerptSource& source) {
  if (const auto* ok = std::get_if<ExcerptOk>(&source)) {
    return {ok->counts.bytes_written, ok->counts.lines_written, ok->counts.unreadable_lines, "ok"};
  }
  if (std::holds_alternative<ExcerptMissing>(source)) return {0, 0, 0, "missing"};
  return {0, 0, 0, "io_err"};
}

bool should_bump_cursor(const ExcerptSource& source) {
  return !std::holds_alternative<ExcerptMissing>(source);
}

}  // namespace vurn::echo
