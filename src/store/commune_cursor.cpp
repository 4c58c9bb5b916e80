/*
 * Keeps the commune cursor as a small file of decimal text. Writes replace the file atomically,
 * and reads accept only a text that from_chars consumes whole.
 */
#include "store/commune_cursor.h"

#include <charconv>
#include <string>

#include "store/read_caps.h"
#include "store/vurnery.h"
#include "util/clock.h"
#include "util/fs.h"

namespace vurn::common {

void write_last_commune_epoch(std::string_view id, std::int64_t epoch) {
  // The cursor is best effort: a missing perch or a read-only disk leaves it as it was.
  if (const auto path = last_commune_epoch_path(id)) {
    (void)util::atomic_write_string(*path, std::to_string(epoch));
  }
}

void bump_commune_cursor(std::string_view id) { write_last_commune_epoch(id, util::now_secs()); }

std::optional<std::int64_t> read_last_commune_epoch(std::string_view id) {
  const auto path = last_commune_epoch_path(id);
  if (!path) return std::nullopt;
  const auto text = util::read_file(*path, NUMBER_FILE_CAP);
  if (!text || text->empty()) return std::nullopt;
  std::int64_t value = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  // A trailing newline or "12x" leaves ptr short of the end and reads as no cursor, as does a
  // number beyond int64.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace vurn::common
