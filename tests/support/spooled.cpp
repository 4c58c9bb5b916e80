/*
 * Reads a perch's spooled rows for checks, returning none when its spool file does not exist, so
 * looking at a perch that never spooled leaves no spool behind.
 */
#include "support/spooled.h"

#include <gtest/gtest.h>

#include "store/vurnery.h"
#include "util/fs.h"

namespace vurn::test {

std::vector<common::SpooledMessage> spooled(const std::string& id) {
  if (!util::exists(common::spool_path(common::perch_dir(id).value()))) return {};
  auto rows = common::peek_all(id, common::vurnery_dir().value());
  EXPECT_TRUE(rows) << id << ": " << rows.error().message;
  return rows ? *rows : std::vector<common::SpooledMessage>{};
}

std::vector<std::string> spooled_bodies(const std::string& id) {
  std::vector<std::string> out;
  for (const auto& m : spooled(id)) out.push_back(m.body);
  return out;
}

}  // namespace vurn::test
