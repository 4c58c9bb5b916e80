#pragma once
/// The live commands' one road to the process checks of the everyday
/// commands: whether a recorded pid still runs this program, and the safe
/// stop of one perch.
#include <cstdint>
#include <string>
#include <string_view>

namespace vurn::live {

/// True when `pid` is alive, is not this process and still runs a vurn
/// executable. A pid recorded in a perch record can outlive its process and
/// be given to another program; only a pid that passes is ended.
bool is_perch_own_process(std::uint32_t pid);

/// Stops perch `id` the way `vurn stop` does (its listener ended only after
/// the same check, its registry row removed, the perch soft-stopped) and
/// returns the line telling what was done.
std::string stop_perch_safely(std::string_view id);

}  // namespace vurn::live
