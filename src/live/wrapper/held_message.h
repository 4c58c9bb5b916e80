#pragma once
/// A message is the wrapper's until a turn answers it. From the moment the
/// inner poll hands it over it waits again in the Psyche's spool (not marked
/// delivered), so a failed turn, a stop request or a wrapper that dies
/// leaves it for a later iteration or the next wrapper. It is marked
/// delivered once a turn answered it, or given up after `MAX_FAILED_TURNS`
/// failed turns with a notice to the Self. When the spool cannot keep it, it
/// is carried in memory and fed again before the next poll; whenever the
/// wrapper ends, such a message is put in the spool for the next wrapper.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "live/wrapper/wrapper_context.h"

namespace vurn::live::wrapper {

/// Failed turns after which a message is given up.
inline constexpr std::uint32_t MAX_FAILED_TURNS = 3;

/// The message the wrapper is working on, and the failures of those it
/// worked on before.
class HeldMessage {
 public:
  explicit HeldMessage(const WrapperContext& context) : context_(context) {}

  /// Begins the work on `text`: it goes back into the Psyche's spool, as the
  /// inner poll printed it. False when the spool could not keep it.
  bool hold(const std::string& text);
  /// Whether the message worked on now has its row in the spool.
  bool in_spool() const { return row_.has_value(); }

  /// A turn answered it: marked delivered, its failures forgotten.
  void answered();
  /// Done with without a turn (a sign-off, a control message): marked delivered.
  void release();
  /// Its turn failed: counted; at the bound it is given up (marked delivered,
  /// the Self told). Otherwise it stays for another turn, in the spool or
  /// carried, and the result is the pause before that turn.
  std::optional<std::chrono::milliseconds> failed();

  /// Whether a message waits in memory only, to be fed before the next poll.
  bool carrying() const { return carried_.has_value(); }
  /// That message, taken out to be fed again.
  std::optional<std::string> take_carried();
  /// When the wrapper ends, however its loop ended: a message held in memory
  /// only (carried, or fed again while the spool still could not keep it)
  /// goes into the spool for the next wrapper, and is held no more. Logged
  /// either way; when the spool refuses it even then, it stays held.
  void keep_at_stop();

 private:
  /// The row that keeps `text` in the spool, or why there is none.
  std::expected<std::int64_t, std::string> spool_row(const std::string& text) const;
  /// Ends the work on the current message.
  void forget();

  const WrapperContext& context_;
  std::optional<std::string> text_;
  std::optional<std::int64_t> row_;
  /// Failed turns so far, by received text.
  std::map<std::string, std::uint32_t> failed_turns_;
  std::optional<std::string> carried_;
};

}  // namespace vurn::live::wrapper
