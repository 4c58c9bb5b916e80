/*
 * Checks the Windows program search against a file system made only of a set of strings.
 * find_on_search_path takes a name, a PATH value, a PATHEXT value and a predicate that says
 * whether a path is a file, so no real disk is touched. The first test runs a table of cases and
 * compares the results without regard to letter case. The second checks that a name with any
 * folder, drive or root part is never searched for.
 */
#include "util/program_search.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "util/ascii_case.h"
#include "util/path.h"

namespace vurn::util {
namespace {

namespace fs = std::filesystem;

// Windows' search for a program named without a folder, over a made-up file
// system: the folders of PATH in order, the extensions of PATHEXT in order,
// never a folder that names the current directory.
TEST(ProgramSearch, FindsTheFirstProgramOfPathAndNeverTheCurrentDirectory) {
  const std::set<std::string> files = {
      "C:\\Git\\cmd\\git.exe",
      "C:\\Tools\\git.COM",
      "C:\\npm\\claude.cmd",
      "C:\\npm\\claude.ps1",
      "D:\\claude\\claude.exe",
      "\\\\host\\share\\tazu.exe",
      ".\\git.exe",
      "bin\\git.exe",
      "C:git.exe",
      "\\git.exe",
      "C:\\x\\y.py",
      "C:\\x\\y.py.exe",
  };
  // Names compare ignoring case, as on Windows.
  const auto is_file = [&](const fs::path& p) {
    // Each probe is lowered and compared with every listed file, so a probe for git.com matches
    // C:\Tools\git.COM.
    for (const std::string& f : files) {
      if (ascii_lower(f) == ascii_lower(to_utf8(p))) return true;
    }
    return false;
  };
  struct Case {
    const char* what;
    const char* name;
    const char* path;
    const char* pathext;
    std::optional<std::string> found;
  };
  // Folder order beats extension order: with PATHEXT ".EXE;.COM" the result is still
  // C:\Tools\git.COM, because C:\Tools comes first in PATH. An empty PATHEXT still finds .COM and
  // .EXE files, but never claude.cmd or claude.ps1. git.exe is found as named even though .COM is
  // the only PATHEXT entry, while y.py is not taken as named and gets .EXE appended.
  const Case cases[] = {
      {"the first folder that has it", "git", "C:\\Tools;C:\\Git\\cmd", "", "C:\\Tools\\git.COM"},
      {"extensions in PATHEXT order", "git", "C:\\Tools;C:\\Git\\cmd", ".EXE;.COM",
       "C:\\Tools\\git.COM"},
      {"a folder of PATH in quotes", "git", "\"C:\\Git\\cmd\"", ".EXE", "C:\\Git\\cmd\\git.exe"},
      {"a trailing separator", "git", "C:\\Git\\cmd\\", ".EXE", "C:\\Git\\cmd\\git.exe"},
      {"empty and relative folders are passed over", "git", ";.;bin;C:;\\;C:\\Git\\cmd", ".EXE",
       "C:\\Git\\cmd\\git.exe"},
      {"only relative folders: nothing", "git", ".;bin;C:;\\", ".EXE", std::nullopt},
      {"a batch file is never a program", "claude", "C:\\npm;D:\\claude", "",
       "D:\\claude\\claude.exe"},
      {"a batch file alone: nothing", "claude", "C:\\npm", "", std::nullopt},
      {"a share", "tazu", "\\\\host\\share", ".EXE", "\\\\host\\share\\tazu.exe"},
      {"a name with its extension", "git.exe", "C:\\Git\\cmd", ".COM", "C:\\Git\\cmd\\git.exe"},
      {"a name with another extension", "y.py", "C:\\x", ".EXE", "C:\\x\\y.py.exe"},
      {"not on PATH", "dorvel", "C:\\Git\\cmd", "", std::nullopt},
      {"no PATH", "git", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto found = find_on_search_path(c.name, c.path, c.pathext, is_file);
    // Both sides are lowered so that only the path has to match, not its letter case.
    EXPECT_EQ(found ? std::optional(ascii_lower(to_utf8(*found))) : std::nullopt,
              c.found ? std::optional(ascii_lower(*c.found)) : std::nullopt)
        << c.what;
  }
}

TEST(ProgramSearch, OnlyANameWithoutAFolderIsLookedFor) {
  for (const char* bare : {"git", "claude", "tazu", "git.exe"}) {
    EXPECT_TRUE(is_bare_program_name(bare)) << bare;
  }
  for (const char* placed :
       {"", ".\\git", "bin/git", "C:git", "C:\\Git\\git.exe", "/usr/bin/git"}) {
    EXPECT_FALSE(is_bare_program_name(placed)) << placed;
    // The predicate says yes to every path, so any result here could only come from searching a
    // name that has a folder in it.
    EXPECT_FALSE(find_on_search_path(placed, "C:\\Git", ".EXE", [](const fs::path&) {
      return true;
    })) << placed;
  }
}

}  // namespace
}  // namespace vurn::util
