#pragma once
/// The live commands' one road to the process checks of the everyday
/// commands: whether a recorded pid still runs a Psyche wrapper, and the safe
/// stop of one perch.
#include <cstdint>
#include <string>
#include <string_view>

#include "msg/perch_stop.h"

namespace vurn::live {

/// What a recorded pid runs, as far as can be told at the moment.
enum class WrapperCheck {
  wrapper,      ///< the Psyche wrapper of the Self
  not_wrapper,  ///< gone, this process, or plainly another program
  unreadable,   ///< a running process whose name or arguments cannot be read just now
};

/// Whether `pid` is alive, is not this process and runs the Psyche wrapper
/// of `self_id`: a vurn program whose first argument is "_psyche-wrapper"
/// and whose second names the Self.
WrapperCheck check_psyche_wrapper(std::uint32_t pid, std::string_view self_id);

/// True when `check_psyche_wrapper` says `wrapper`. A recorded pid can outlive
/// its process and be given to another program; only a pid that passes is ended.
bool is_psyche_wrapper_of(std::uint32_t pid, std::string_view self_id);

/// Stops perch `id` the way `vurn stop` does (its listeners asked to stop,
/// then ended hard after a grace, its registry row removed, the perch
/// soft-stopped) and returns what was done.
StopReport stop_perch_safely(std::string_view id);

}  // namespace vurn::live
