#pragma once
/// The wrapper pid file `.psyche-wrapper-<self_id>.pid` in the vurnery
/// directory: the decimal pid of a Self's running Psyche wrapper, written by
/// the live start (first, before anything else of the start), rewritten by a
/// hand-off, read by the Touch health check and the live listings. Its path
/// is `common::wrapper_pid_file`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "store/vurnery.h"

namespace vurn::live {

/// The pid the file holds: decimal digits (surrounding white space is
/// tolerated); nothing when the file is missing or holds anything else (or
/// the data home cannot be had).
std::optional<std::uint32_t> read_wrapper_pid(std::string_view self_id);

}  // namespace vurn::live
