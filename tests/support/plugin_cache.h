#pragma once
/// A fake Claude Code plugin cache: version folders of the plugin under a
/// configuration folder, programs installed into them and the manifest
/// that names one install.
#include <filesystem>
#include <string>

namespace vurn::test {

/// The cache folder of version `version` of the plugin under the Claude
/// configuration folder `config`.
std::filesystem::path plugin_version_dir(const std::filesystem::path& config,
                                         const std::string& version);

/// Copies the program `program` into `folder` (made when missing), with the
/// DLLs beside it that a Windows build needs; the copy's path.
std::filesystem::path install_program(const std::filesystem::path& program,
                                      const std::filesystem::path& folder);

/// Writes, in one atomic step, the manifest of `config` that names
/// `install_path` as the plugin's one install. False when it cannot be written.
bool name_in_manifest(const std::filesystem::path& config,
                      const std::filesystem::path& install_path);

}  // namespace vurn::test
