#pragma once
/// How the Psyche wrapper tells that its Self's Claude Code session is gone,
/// and what it does then (`check_orphan`): an echo-commune run of the Self's
/// last session, a sign-off to its own Psyche, a grace period, and the Self's
/// perch out of service when it did not come back.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/wrapper/wrapper_context.h"
#include "store/types.h"

namespace vurn::live::wrapper {

/// What the alive test looks at in the Self's perch.
struct SelfLiveness {
  bool ready = false;                       ///< the `ready` file exists
  std::optional<std::uint32_t> parent_pid;  ///< the record's `parent_pid`
  std::optional<std::uint32_t> pid;         ///< the record's pid when numeric
};

/// Not alive without `ready`; else the `parent_pid` process decides, else a
/// numeric `pid`; with neither (no record, a text pid) the Self counts as alive.
bool self_alive(const SelfLiveness& facts, const std::function<bool(std::uint32_t)>& process_alive);

/// The facts of the Self perch `self_id` as they are on disk.
SelfLiveness read_self_liveness(std::string_view self_id);

/// `self_alive` over the perch on disk and the live process table.
bool is_self_alive(std::string_view self_id);

/// The record's `session_id` when it is of the 8-4-4-4-12 shape; nothing for
/// no record, an empty id or any other shape.
std::optional<std::string> session_uuid_from_info(const std::optional<common::InfoJson>& info);

/// `session_uuid_from_info` of the Self's own record.
std::optional<std::string> read_self_session_uuid_from_info(std::string_view self_id);

/// "_echo-commune", "--force", the session id, the Self id, the Psyche id.
std::vector<std::string> build_orphan_fire_args(std::string_view session_id,
                                                std::string_view self_id,
                                                std::string_view psyche_id);

/// What the orphan check returns for a still-gone result: the result itself.
bool classify_orphan_return(bool still_gone);

/// The orphan check of each iteration: true when the Self is gone and stayed
/// gone through the grace period (the loop then ends); false while it is
/// alive, when it came back, or when a stop was asked for meanwhile.
bool check_orphan(const WrapperContext& context);

}  // namespace vurn::live::wrapper
