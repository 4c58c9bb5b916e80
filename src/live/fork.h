#pragma once
/// A new live agent that starts from the stored context of an existing one:
/// its context and memory-format documents copied under the new id.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vurn::live {

/// Copies `<src>.md` (and `<src>-memformat.xml` when present) to the new
/// id's names in the context store. The first failing check gives its error:
/// "INVALID_SRC:", "INVALID_NEW_ID:", "INVALID_FORK:", "COLLISION:" (the new
/// id's perch has a record, or another role holds one of its perches:
/// `live_agent_id_conflict`), "NO_CONTEXT:", "COPY_FAILED:". A failed
/// memory-format copy is only reported on standard error. Each document is
/// replaced whole, under the new agent's context lock.
[[nodiscard]] std::expected<void, std::string> fork_files_only(std::string_view src,
                                                               std::string_view new_id);
/// `fork_files_only`, telling whether the memory-format document was copied.
[[nodiscard]] std::expected<bool, std::string> fork_files(std::string_view src,
                                                          std::string_view new_id);

/// What `live fork` prints after a successful copy, before it starts the new
/// agent: what was copied.
std::string fork_line(std::string_view src, std::string_view new_id, bool memformat_copied);

}  // namespace vurn::live
