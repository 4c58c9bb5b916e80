#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "util/fs.h"

namespace vurn::util {

std::expected<void, std::error_code> replace_file(const std::filesystem::path& from,
                                                  const std::filesystem::path& to) {
  // A reader that has the target open without FILE_SHARE_DELETE (as the C
  // runtime opens files) makes the move fail until it closes the file; so do
  // two writers that replace the same target at the same moment.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::chrono::milliseconds pause(1);
  for (;;) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    const DWORD error = GetLastError();
    const bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
                      error == ERROR_LOCK_VIOLATION;
    if (!held || std::chrono::steady_clock::now() >= give_up) {
      return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

std::FILE* fopen_path(const std::filesystem::path& p, const char* mode) {
  const std::wstring wmode(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(p.c_str(), wmode.c_str());
}

}  // namespace vurn::util
