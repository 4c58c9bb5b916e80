#pragma once
/// The perches an agent's id brings with it: a live agent `<id>` has its
/// Psyche perch `<id>-psyche`, a Spine `<id>` its Touch perch `<id>-touch`.
/// An id whose derived perch another role holds, or that is itself the
/// derived perch of a running agent, would take that perch over; the starts
/// refuse it.
#include <optional>
#include <string>
#include <string_view>

namespace vurn::live {

/// Why live agent `id` cannot have its perches: its Psyche perch holds a
/// record of another role, or `id` is the Psyche perch of a live agent or
/// the Touch perch of a Spine. Nothing when it can.
std::optional<std::string> live_agent_id_conflict(std::string_view id);

/// Why Spine `id` cannot have its perches: its Touch perch holds a record of
/// another role, or `id` is the Psyche perch of a live agent or the Touch
/// perch of a Spine. Nothing when it can.
std::optional<std::string> spine_id_conflict(std::string_view id);

}  // namespace vurn::live
