// Claude Code's installed-plugins manifest, as the hand-off check reads it
// from the Claude configuration folder, and the version-folder names it
// compares.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "store/handoff.h"
#include "util/semver.h"

namespace {

using namespace vurn;

// Version ranking is a strict order: never both ways, never against itself.
void check_order(std::string_view a, std::string_view b) {
  if (util::newer_version(a, b) && util::newer_version(b, a))
    fuzz::fail("two versions each rank above the other", std::string(a) + " / " + std::string(b));
  if (util::newer_version(a, a)) fuzz::fail("a version ranks above itself", a);
}

// The last component of an install path, as the hand-off reads its version.
std::string_view last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto install = common::plugin_install_path(text);
  if (install) {
    for (const char* running : {"1.10.0", "1.10.0-rc.1", "2", "0.0.0+build"})
      check_order(last_component(*install), running);
  }

  // The whole hand-off check over the same manifest. This executable lives
  // in no version folder, so no install can be newer than it.
  fuzz::write_sandbox_file("claude/plugins/installed_plugins.json", text);
  if (common::handoff_available())
    fuzz::fail("a hand-off was offered to an unversioned executable");

  // Inputs with NUL bytes also rank their pieces against each other.
  const std::vector<std::string> pieces = fuzz::split_at_nul(text);
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) check_order(pieces[i], pieces[i + 1]);
  return 0;
}
