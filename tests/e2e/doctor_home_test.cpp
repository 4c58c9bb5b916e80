// The built vurn's doctor on a data home whose files are not what they should
// be: each such file is reported, and `--fix` leaves it where it is.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "e2e/perch_home.h"
#include "msg/registry.h"
#include "msg/spool.h"
#include "util/fs.h"
#include "util/path.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;

// The fixture adds nothing; `add`, `vurn` and `home` all come from `PerchHome`.
class DoctorHome : public test::PerchHome {};

// A registry and a spool created through the library itself are the baseline that doctor must
// accept with exit 0.
TEST_F(DoctorHome, ARealRegistryAndSpoolAreNoProblem) {
  add({.id = "fine"});
  ASSERT_TRUE(common::spool_message("fine", "a", "hello", common::vurnery_dir().value()));
  ASSERT_TRUE(common::registry_open(common::vurnery_dir().value()));
  const auto r = vurn({"doctor"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("no problems found"), std::string::npos) << r.out;
}

TEST_F(DoctorHome, ReportsEveryFileThatIsNotWhatItShouldBe) {
  const std::string garbage(4096, 'x');
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path& vurnery)> make;  // returns what it broke
    const char* finding;
  } cases[] = {
      {"garbage registry",
       [&](const fs::path& v) {
         EXPECT_TRUE(util::write_file(v / ".registry", garbage));
         return v / ".registry";
       },
       "unusable registry: "},
      {"registry folder",
       [](const fs::path& v) {
         fs::create_directories(v / ".registry");
         return v / ".registry";
       },
       "unusable registry: "},
      {"spool folder",
       [](const fs::path& v) {
         fs::create_directories(v / "p" / "spool.db");
         return v / "p" / "spool.db";
       },
       "unusable spool: p ("},
      {"garbage spool",
       [&](const fs::path& v) {
         fs::create_directories(v / "p");
         EXPECT_TRUE(util::write_file(v / "p" / "spool.db", garbage));
         return v / "p" / "spool.db";
       },
       "unusable spool: p ("},
      {"vurnery file",
       [](const fs::path& v) {
         EXPECT_TRUE(util::write_file(v, "not a directory"));
         return v;
       },
       "unusable vurnery directory: "},
  };
  for (const Case& c : cases) {
    const fs::path vurnery = home() / "vurnery";
    fs::remove_all(vurnery);
    // The "vurnery file" case writes a plain file at the vurnery path, so no directory may exist
    // there first.
    if (std::string(c.what) != "vurnery file") fs::create_directories(vurnery);
    // `make` returns the path it broke, so the `--fix` run below can check that this exact path
    // still exists.
    const fs::path broken = c.make(vurnery);

    const auto check = vurn({"doctor"});
    // Doctor exits 1 when it finds a problem, and the report says that a fix would remove none of
    // these files.
    EXPECT_EQ(check.exit_code, 1) << c.what << "\n" << check.out << check.err;
    EXPECT_NE(check.out.find(c.finding), std::string::npos) << c.what << "\n" << check.out;
    EXPECT_EQ(check.out.find("no problems found"), std::string::npos) << c.what;
    EXPECT_NE(check.out.find("removes 0 of them"), std::string::npos) << c.what << "\n"
                                                                      << check.out;
    EXPECT_EQ(check.err, "") << c.what;

    // With `--fix`, doctor still exits 1 and says the file could not be removed, and the broken
    // path must still be there afterwards.
    const auto fix = vurn({"doctor", "--fix"});
    EXPECT_EQ(fix.exit_code, 1) << c.what << "\n" << fix.out;
    EXPECT_NE(fix.out.find("could not be removed"), std::string::npos) << c.what << "\n" << fix.out;
    EXPECT_TRUE(fs::exists(broken)) << c.what << ": doctor must not remove it";
    // The vurnery is cleared after each case as well as before it, so no broken file carries over
    // into the next case.
    fs::remove_all(vurnery);
  }
}

}  // namespace
}  // namespace vurn
