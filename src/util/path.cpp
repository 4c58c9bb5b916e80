#include "util/path.h"

#include "util/utf8.h"

namespace vurn::util {

fs::path u8path(std::string_view utf8) {
  const std::string clean = lossy_utf8(utf8);
  return fs::path(std::u8string(clean.begin(), clean.end()));
}

std::string to_utf8(const fs::path& p) {
  if constexpr (std::is_same_v<fs::path::value_type, char>) {
    return lossy_utf8(p.native());
  } else {
    // u8string() on a UTF-16 path with unpaired surrogates throws; fall back
    // to a lossy conversion done one code unit at a time.
    try {
      const std::u8string s = p.u8string();
      return std::string(s.begin(), s.end());
    } catch (...) {
      std::string out;
      for (auto c : p.native()) {
        const auto u = static_cast<unsigned>(c);
        if (u >= 0xD800 && u <= 0xDFFF) {
          out += "\xEF\xBF\xBD";
        } else {
          const std::u8string piece = fs::path(std::wstring(1, c)).u8string();
          out.append(piece.begin(), piece.end());
        }
      }
      return out;
    }
  }
}

}  // namespace vurn::util
