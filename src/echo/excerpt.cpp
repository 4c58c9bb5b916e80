#include "echo/excerpt.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "store/time.h"
#include "util/fs.h"
#include "util/json_depth.h"
#include "util/utf8.h"

namespace vurn::echo {
namespace {

using json = nlohmann::ordered_json;

/// The value at "/message/content", or nothing when the pointer names none.
const json* message_content(const json& line) {
  const auto message = line.find("message");
  if (message == line.end() || !message->is_object()) return nullptr;
  const auto content = message->find("content");
  return content == message->end() ? nullptr : &*content;
}

/// Some element of `blocks` is an object whose `type` is one of `names`.
bool has_block(const json& blocks, std::initializer_list<std::string_view> names) {
  for (const json& block : blocks) {
    if (!block.is_object()) continue;
    const auto type = block.find("type");
    if (type == block.end() || !type->is_string()) continue;
    const auto& name = type->get_ref<const std::string&>();
    for (const std::string_view wanted : names) {
      if (name == wanted) return true;
    }
  }
  return false;
}

std::error_code last_error() { return {errno != 0 ? errno : EIO, std::generic_category()}; }

/// The newest kept lines whose total (each with its line feed) is within the
/// cap. Adding a line and then dropping from the front keeps the longest
/// such run of the lines seen so far, as one pass over all of them would. A
/// line too long for the cap by itself is left out and changes nothing, as
/// one too long to read is.
class Budget {
 public:
  explicit Budget(std::uint64_t cap) : cap_(cap) {}

  void add(std::string line) {
    if (line.size() >= cap_) return;
    total_ += line.size() + 1;
    lines_.push_back(std::move(line));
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

}  // namespace

bool keep_line(std::string_view line, std::int64_t cutoff) {
  // Past the nesting limit a line counts as malformed, like one that does
  // not parse.
  if (line.empty() || !util::json_depth_within(line)) return false;
  const json j = json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;

  const auto stamp = j.find("timestamp");
  if (stamp == j.end() || !stamp->is_string()) return false;
  const auto seconds = common::parse_rfc3339(stamp->get_ref<const std::string&>());
  if (!seconds || *seconds <= cutoff) return false;

  const auto type_it = j.find("type");
  const std::string type =
      type_it != j.end() && type_it->is_string() ? type_it->get<std::string>() : std::string();
  const json* content = message_content(j);
  if (type == "user") {
    if (content == nullptr) return false;
    if (content->is_string() || content->is_object()) return true;
    if (content->is_array()) return !has_block(*content, {"tool_result"});
    return false;
  }
  if (type == "assistant") {
    return content != nullptr && content->is_array() && has_block(*content, {"text", "thinking"});
  }
  return false;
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
  auto take = [&](std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!util::valid_utf8(line)) {
      ++counts.unreadable_lines;
    } else if (keep_line(line, cutoff)) {
      // A line grown piece by piece may hold twice its size; the kept ones
      // hold only what they need.
      line.shrink_to_fit();
      budget.add(std::move(line));
    }
    line = std::string();
  };

  // A kept line costs its length and a line feed, so one of more than `cap`
  // bytes (its carriage return included) could never be kept: it is passed
  // over as it is read, never held.
  std::string line;
  bool too_long = false;
  const auto add = [&](const char* piece, std::size_t size) {
    if (too_long) return;
    if (line.size() + size > cap) {
      too_long = true;
      line = std::string();
      return;
    }
    line.append(piece, size);
  };
  const auto end_line = [&] {
    if (too_long) {
      too_long = false;
    } else {
      take(line);
    }
  };

  std::string buffer(1 << 16, '\0');
  for (;;) {
    errno = 0;
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
    if (n == 0) {
      if (std::ferror(in.get())) return std::unexpected(last_error());
      break;
    }
    std::size_t at = 0;
    while (at < n) {
      const void* found = std::memchr(buffer.data() + at, '\n', n - at);
      if (found == nullptr) {
        add(buffer.data() + at, n - at);
        break;
      }
      const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.data());
      add(buffer.data() + at, end - at);
      end_line();
      at = end + 1;
    }
  }
  // A last piece without a line feed is a line too.
  if (!line.empty() || too_long) end_line();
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
