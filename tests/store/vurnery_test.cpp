/*
 * Checks the data-home getters under TempHomeTest, whose data home is home(): directory getters
 * return their path and leave the directory on disk, while perch and file getters only compute
 * names below the home. It also covers a VORQ_HOME taken as given, the platform fallback when it
 * is empty, error values when the home cannot be made, and which perch ids count as one path
 * component.
 */
#include "store/vurnery.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "store/commune_cursor.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/path.h"

namespace vurn::common {
namespace {

using test::TempHomeTest;

// A VORQ_HOME whose parents do not exist yet is returned unchanged and created together with every
// missing parent, "not" included.
TEST_F(TempHomeTest, VorqHomeIsTakenVerbatimAndCreated) {
  const fs::path x = home() / "not" / "there";
  env.set("VORQ_HOME", util::to_utf8(x));
  EXPECT_EQ(vorq_home().value(), x);
  EXPECT_TRUE(fs::is_directory(x));
}

// Each getter returns its folder below the home; psyche_work_dir adds the perch id under
// psyches/work.
TEST_F(TempHomeTest, DirectoryGettersCreateTheirDirectories) {
  EXPECT_EQ(vurnery_dir().value(), home() / "vurnery");
  EXPECT_EQ(bin_dir().value(), home() / "bin");
  EXPECT_EQ(status_dir().value(), home() / "status");
  EXPECT_EQ(pulse_dir().value(), home() / "pulses");
  EXPECT_EQ(psyche_dir().value(), home() / "psyches" / "tracked");
  EXPECT_EQ(psyche_work_dir("alpha").value(), home() / "psyches" / "work" / "alpha");
  // Checked after all the calls, so every getter's folder, nested ones included, must still be on
  // disk.
  for (const char* d :
       {"vurnery", "bin", "status", "pulses", "psyches/tracked", "psyches/work/alpha"}) {
    EXPECT_TRUE(fs::is_directory(home() / util::u8path(d))) << d;
  }
}

// File paths inside a perch are computed without creating the perch folder; perch_dir, called here
// only for its path, does not create it either.
TEST_F(TempHomeTest, PerchPathsCreateNothingBelowVurnery) {
  EXPECT_EQ(info_file("alpha").value(), home() / "vurnery" / "alpha" / "info.json");
  EXPECT_EQ(ready_file("alpha").value(), home() / "vurnery" / "alpha" / "ready");
  const fs::path cursor = last_commune_epoch_path("alpha").value();
  EXPECT_EQ(cursor.filename(), ".last-commune-epoch");
  // The cursor's folder is compared with perch_dir's result instead of being spelled out, so both
  // getters must agree.
  EXPECT_EQ(cursor.parent_path(), perch_dir("alpha").value());
  EXPECT_FALSE(fs::exists(perch_dir("alpha").value()));
  // An id with a dash is used whole as one folder name.
  EXPECT_EQ(more_done_file("alpha-psyche").value(),
            home() / "vurnery" / "alpha-psyche" / ".more-done");
  EXPECT_FALSE(fs::exists(perch_dir("alpha-psyche").value()));
}

// The names the live agents keep in the data home, as they lie on disk.
TEST_F(TempHomeTest, TheLiveAgentsFilesHaveTheirNames) {
  // The expected paths are joined by hand, so each case pins the on-disk name independently of the
  // getter.
  const fs::path vurnery = home() / "vurnery";
  const fs::path perch = vurnery / "alpha-psyche";
  struct Case {
    const char* what;
    fs::path path;
    fs::path expected;
  } cases[] = {
      {"wrapper log", wrapper_log_path(perch), perch / "wrapper.log"},
      {"hand-off record", wrapper_state_path(perch), perch / "wrapper-state.json"},
      {"spine log", spine_log_path(perch), perch / "spine.log"},
      {"touch log", touch_log_path(perch), perch / "touch.log"},
      {"psyche status", psyche_status_file("alpha").value(), home() / "status" / "alpha.json"},
      {"wrapper pid", wrapper_pid_file("alpha").value(), vurnery / ".psyche-wrapper-alpha.pid"},
      {"live start lock", live_start_lock_path(vurnery, "alpha"),
       vurnery / ".live-start-alpha.lock"},
      {"spine start lock", spine_start_lock_path(vurnery, "sp"), vurnery / ".spine-start-sp.lock"},
      {"alarm lock", alarm_lock_path(home() / "pulses" / "alpha.json"),
       home() / "pulses" / "alpha.json.lock"},
      {"multiplexer", dorvel_path(home() / "bin"), home() / "bin" / "dorvel.exe"},
      {"probe", probe_path(perch, "x1"), perch / ".doctor-probe-x1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.path, c.expected) << c.what;
  // Only the status directory is made; no file and no perch directory.
  EXPECT_TRUE(fs::is_directory(home() / "status"));
  // psyche_status_file makes the status folder but not the file it names.
  EXPECT_FALSE(fs::exists(home() / "status" / "alpha.json"));
  EXPECT_FALSE(fs::exists(perch));
}

// pulse_file makes home()/pulses but not the JSON file inside it.
TEST_F(TempHomeTest, PulseFileIsNamedAfterTheSelfAndOnlyItsDirectoryIsCreated) {
  EXPECT_EQ(pulse_file("alpha").value(), home() / "pulses" / "alpha.json");
  EXPECT_TRUE(fs::is_directory(home() / "pulses"));
  EXPECT_FALSE(fs::exists(pulse_file("alpha").value()));
}

// LOCALAPPDATA and XDG_DATA_HOME both point at home(), so the same expectation holds on either
// platform: the default home is that folder plus "vorq".
TEST_F(TempHomeTest, EmptyVorqHomeFallsBackToThePlatformDefault) {
  env.set("VORQ_HOME", "");
  env.set("LOCALAPPDATA", util::to_utf8(home()));
  env.set("XDG_DATA_HOME", util::to_utf8(home()));
  EXPECT_EQ(vorq_home().value(), home() / "vorq");
  EXPECT_TRUE(fs::is_directory(home() / "vorq"));
}

// A data home that cannot be made is an error value with the fixed message
// and the system's reason; every path below it carries the same error, and
// nothing ends the process.
TEST_F(TempHomeTest, AHomeThatCannotBeMadeIsAnErrorValue) {
  // A regular file named "file" makes every path below it impossible to create.
  ASSERT_TRUE(util::write_file(home() / "file", "x"));
  const std::string long_name(300, 'x');  // past every file system's limit on one name
  struct Case {
    const char* what;
    fs::path vorq_home;
    const char* message;  // the start of the error text
  } cases[] = {
      {"below a file", home() / "file" / "home", "Failed to create VORQ_HOME directory: "},
      {"a name over 255 bytes", home() / long_name, "Failed to create VORQ_HOME directory: "},
      {"a file as the home", home() / "file", "Failed to create vurnery directory: "},
  };
  // The first two cases fail at the home itself; the third, where the home is an existing file,
  // fails one level down at the vurnery folder.
  for (const Case& c : cases) {
    env.set("VORQ_HOME", util::to_utf8(c.vorq_home));
    const auto dir = vurnery_dir();
    ASSERT_FALSE(dir) << c.what;
    EXPECT_TRUE(dir.error().message.starts_with(c.message))
        << c.what << ": " << dir.error().message;
    // The message must be longer than the fixed prefix, showing that the system's reason is
    // appended to it.
    EXPECT_GT(dir.error().message.size(), std::string_view(c.message).size()) << c.what;
    // Besides the text, the error value's error member must be set.
    EXPECT_TRUE(dir.error().error) << c.what;
    // Perch and file getters pass the vurnery_dir error through with the same text.
    EXPECT_EQ(perch_dir("alpha").error().message, dir.error().message) << c.what;
    EXPECT_EQ(info_file("alpha").error().message, dir.error().message) << c.what;
    EXPECT_FALSE(existing_vurnery_dir()) << c.what;
    // The cursor writer swallows it like every other error.
    write_last_commune_epoch("alpha", 1);
  }
}

// Empty names, "." and "..", either slash, a drive-relative "C:x" and "../x" are refused on every
// platform; dots inside a name, dashes and underscores are allowed.
TEST(PerchIdComponent, RefusesWhatIsNotOneComponent) {
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "C:x", "../x"}) {
    EXPECT_FALSE(is_perch_id_component(bad)) << bad;
  }
  for (const char* good : {"alpha", "alpha-psyche", "a.b", "x_1"}) {
    EXPECT_TRUE(is_perch_id_component(good)) << good;
  }
}

}  // namespace
}  // namespace vurn::common
