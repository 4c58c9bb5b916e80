/*
 * Checks that write_last_commune_epoch stores the epoch as bare decimal digits, negative values
 * included, inside an existing perch directory, and that it writes nothing and creates no
 * directory when the perch directory is absent.
 */
#include "store/commune_cursor.h"

#include <gtest/gtest.h>

#include "store/vurnery.h"
#include "support/test_env.h"
#include "util/fs.h"

namespace vurn::common {
namespace {

using test::TempHomeTest;

TEST_F(TempHomeTest, CommuneCursorIsBareDigitsAndSilentWithoutPerch) {
  write_last_commune_epoch("ghost", 1713600000);
  EXPECT_FALSE(fs::exists(perch_dir("ghost").value()));
  fs::create_directories(perch_dir("alpha").value());
  write_last_commune_epoch("alpha", 1713600000);
  EXPECT_EQ(util::read_file(last_commune_epoch_path("alpha").value()).value(), "1713600000");
  write_last_commune_epoch("alpha", -5);
  EXPECT_EQ(util::read_file(last_commune_epoch_path("alpha").value()).value(), "-5");
}

}  // namespace
}  // namespace vurn::common
