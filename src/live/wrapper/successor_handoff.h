#pragma once
/// How a Psyche wrapper moves over to a newer installed executable: the
/// check of each iteration, the one after an inner poll that deferred a
/// hand-off, the move itself (`perform_wrapper_handoff`: record, successor,
/// pid file) and, for a successor that failed to take the perch, the wait
/// before that executable is tried again. A successor takes the record back
/// with `take_handoff_record`.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "live/wrapper/wrapper_context.h"
#include "store/wrapper_state.h"

namespace vurn::live::wrapper {

/// The hand-off record a successor started by a hand-off
/// (`VORQ_WRAPPER_HANDOFF` = "1") continues from. The record is read once
/// and deleted whatever happens to it, so a record left by a hand-off whose
/// successor never started cannot capture a later cold start.
std::optional<common::WrapperHandoffState> take_handoff_record(std::string_view psyche_id);

class SuccessorHandoff {
 public:
  /// `record` gives the session to hand over at the moment of the move.
  SuccessorHandoff(const WrapperContext& context,
                   std::function<common::WrapperHandoffState()> record);

  /// The check of each iteration; true when a successor took over (the
  /// caller then ends without its clean-up).
  bool check();
  /// After an inner poll that exited with the deferral code; true as above.
  bool after_defer();
  /// True when the successor took over.
  bool perform_wrapper_handoff(const std::filesystem::path& target);

  /// The executable that failed to take over and waits to be tried again.
  std::optional<std::filesystem::path> refused_target() const;

 private:
  /// A newer executable that failed to take over.
  struct Refusal {
    std::filesystem::path target;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type written{};
    std::chrono::steady_clock::time_point until{};
  };

  /// The target of a pending hand-off that is not waiting to be tried again.
  std::optional<std::filesystem::path> target();
  bool successor_took_over(std::uint32_t pid, bool record_written) const;
  void update_pid_file(std::uint32_t pid) const;
  bool refused(const std::filesystem::path& target);
  void refuse(const std::filesystem::path& target);

  const WrapperContext& context_;
  std::function<common::WrapperHandoffState()> record_;
  std::optional<Refusal> refusal_;
};

}  // namespace vurn::live::wrapper
