#pragma once
/// The Psyche wrapper's debug log: one line per event, appended to a text
/// file. Writing it never fails its caller; message bodies never go in it,
/// only their lengths.
#include <filesystem>
#include <string_view>

namespace vurn::live::wrapper {

class WrapperLog {
 public:
  WrapperLog() = default;
  explicit WrapperLog(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  /// Appends "[<UTC time>] <line>" and a line feed, opening and closing the
  /// file each time so a rotated or removed file is simply started anew.
  /// Line breaks inside `line` become blanks. Any failure is swallowed.
  void line(std::string_view text) const noexcept;

 private:
  std::filesystem::path path_;
};

}  // namespace vurn::live::wrapper
