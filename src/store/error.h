#pragma once
/// The one error of vurn's layers above `util`: what kind of fault it is and
/// one line for people. Every layer returns it through `std::expected`; the
/// dispatch alone writes the line on standard error and picks the exit status
/// from the kind. The faults that many commands meet have one text each,
/// built here, so every command says them the same way.
#include <expected>
#include <string>
#include <string_view>

#include "store/id_validate.h"
#include "store/vurnery.h"

namespace vurn {

/// What went wrong, as far as the exit status is concerned.
enum class ErrorKind {
  usage,         ///< the command line asks for what cannot be (exit 2)
  bad_perch_id,  ///< an id that names no perch directory (exit 2)
  bad_agent_id,  ///< an id that fails the agent-id check (exit 2)
  not_found,     ///< a named perch or agent does not exist (exit 1)
  no_own_perch,  ///< no perch belongs to the calling session (exit 1)
  data_home,     ///< the data home or a directory in it cannot be had (exit 1)
  busy,          ///< another process held the data past every wait (exit 1)
  failed,        ///< the work was tried and did not get done (exit 1)
};

struct Error {
  ErrorKind kind = ErrorKind::failed;
  /// One line for people, without the line break.
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message)});
}

/// "invalid perch id '<id>': <reason>"; nothing when `id` names a perch.
[[nodiscard]] std::expected<void, Error> check_perch_id(std::string_view id);
/// "invalid agent_id '<id>': must match [A-Za-z0-9_-]{1,64}"
Error bad_agent_id(const common::InvalidAgentId& invalid);
/// "no perch named '<id>'"
Error perch_not_found(std::string_view id);
/// "no perch belongs to this session"
Error no_own_perch();
/// The data home's fixed message (and the system's reason).
Error data_home_unusable(const common::PathError& error);

}  // namespace vurn
