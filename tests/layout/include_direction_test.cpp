// Imports go only downward: every quoted #include under src/ must name a
// folder that the including file's folder may use, as the folder table of
// ARCHITECTURE.md states it ("may include" column). The table is read from
// the document itself, so the rule and its description cannot drift apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "support/text_match.h"
#include "util/fs.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;

/// Folder below src/ (e.g. "live/wrapper", or "main.cpp" for one file) ->
/// the folders its files may include.
using IncludeTable = std::map<std::string, std::set<std::string>>;

/// The rows of the markdown table whose first cell is a backticked `src/...`
/// path; the folder names of the last cell are what the row may include.
IncludeTable read_table(const std::string& doc) {
  IncludeTable table;
  std::istringstream lines(doc);
  const std::string ticked("`([^`]+)`");
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("| `src/", 0) != 0) continue;
    std::vector<std::string> cells;
    std::istringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell);
    if (cells.size() < 2) continue;
    const auto m = test::search_groups(cells.front(), ticked);
    if (!m) continue;
    std::set<std::string> may;
    for (const std::string& folder : test::find_all(cells.back(), ticked, 1)) may.insert(folder);
    table[(*m)[1].substr(std::string("src/").size())] = std::move(may);
  }
  return table;
}

/// The table row that owns `path` (relative to src/): the longest folder of
/// the table that is `path` itself or a parent of it; empty when none is.
std::string owner(const IncludeTable& table, const std::string& path) {
  std::string best;
  for (const auto& [folder, may] : table) {
    const bool inside = path == folder || path.rfind(folder + "/", 0) == 0;
    if (inside && folder.size() > best.size()) best = folder;
  }
  return best;
}

/// Whether `include` (as written, relative to src/) lies in a folder of `may`.
bool allowed(const std::set<std::string>& may, const std::string& include) {
  return std::any_of(may.begin(), may.end(), [&](const std::string& folder) {
    return include.rfind(folder + "/", 0) == 0;
  });
}

/// One line per include that breaks the table, as "file:line: why".
std::vector<std::string> violations(const fs::path& root) {
  std::vector<std::string> out;
  const auto doc = util::read_file(root / "ARCHITECTURE.md");
  if (!doc) return {"ARCHITECTURE.md: cannot be read"};
  const IncludeTable table = read_table(*doc);
  if (table.empty()) return {"ARCHITECTURE.md: no folder table with `src/...` rows"};

  const fs::path src = root / "src";
  const std::string include_line(R"(^\s*#\s*include\s+"([^"]+)\")");
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(src))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const std::string rel = file.lexically_relative(src).generic_string();
    const std::string row = owner(table, rel);
    if (row.empty()) {
      out.push_back("src/" + rel + ": its folder has no row in ARCHITECTURE.md's table");
      continue;
    }
    std::ifstream in(file, std::ios::binary);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      const auto m = test::search_groups(line, include_line);
      if (!m) continue;
      const std::string include = (*m)[1];
      // A file beside the includer (a generated table, say) is its own folder.
      if (include.find('/') == std::string::npos && fs::exists(file.parent_path() / include))
        continue;
      if (allowed(table.at(row), include)) continue;
      out.push_back("src/" + rel + ":" + std::to_string(number) + ": \"" + include +
                    "\" is not among what src/" + row + " may include");
    }
  }
  return out;
}

TEST(IncludeDirection, EveryIncludeUnderSrcFollowsTheArchitectureTable) {
  for (const auto& v : violations(test::source_dir())) ADD_FAILURE() << v;
}

// The checker on a small tree: it must see a wrong include, a file whose
// folder has no row, and let through what the table allows.
TEST(IncludeDirection, CheckerFindsEachKindOfFault) {
  test::TempDir dir;
  const fs::path root = dir.path();
  auto write = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << text;
  };
  write("ARCHITECTURE.md",
        "| folder | holds | may include |\n|---|---|---|\n"
        "| `src/util` | pieces, `net` | `util` |\n"
        "| `src/store` | records | `util`, `store` |\n"
        "| `src/store/deep` | more | `util`, `store` |\n"
        "| `src/main.cpp` | entry | `util`, `store` |\n");
  write("src/util/a.cpp", "#include \"util/a.h\"\n#include \"table.inc\"\n");
  write("src/util/table.inc", "");
  write("src/util/b.cpp", "#include <string>\n\n  #  include \"store/x.h\"\n");
  write("src/store/x.cpp", "#include \"store/deep/y.h\"\n#include \"util/a.h\"\n");
  write("src/store/deep/y.cpp", "#include \"msg/z.h\"\n");
  write("src/main.cpp", "#include \"store/x.h\"\n");
  write("src/hooks/h.cpp", "#include \"util/a.h\"\n");

  const std::vector<std::string> expected = {
      "src/hooks/h.cpp: its folder has no row in ARCHITECTURE.md's table",
      "src/store/deep/y.cpp:1: \"msg/z.h\" is not among what src/store/deep may include",
      "src/util/b.cpp:3: \"store/x.h\" is not among what src/util may include",
  };
  EXPECT_EQ(violations(root), expected);
}

}  // namespace
}  // namespace vurn
