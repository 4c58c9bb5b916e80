/*
 * Follows one message through its turn: hold writes it back to the spool and keeps its row,
 * answered or release marks that row delivered, and failed counts the failure and either gives the
 * message up or leaves it for another turn; forget then drops text and row. Failure counts are
 * keyed by the trimmed text, so they survive between holds of the same message. A message without
 * a row moves to carried_ on failure and, at stop, gets one more spool write.
 */
#include "live/wrapper/held_message.h"

#include <utility>

#include "live/fault_barrier.h"
#include "live/wrapper/received_text.h"
#include "live/wrapper/wrapper_log_texts.h"
#include "msg/delivery.h"
#include "msg/spool.h"
#include "store/vurnery.h"
#include "util/white_space.h"

namespace vurn::live::wrapper {

std::expected<std::int64_t, std::string> HeldMessage::spool_row(const std::string& text) const {
  const auto root = common::vurnery_dir();
  if (!root) return std::unexpected("the spool cannot be had");
  // As the inner poll printed it: a complete envelope with no sender, which
  // the next poll prints again unchanged.
  const std::string body(util::trim_white_space(text));
  const auto row = common::spool_message_row(context_.psyche_id(), "", body, *root);
  if (!row)
    return std::unexpected("could not keep the message in the spool: " + row.error().message);
  return *row;
}

bool HeldMessage::hold(const std::string& text) {
  text_ = text;
  const auto row = spool_row(text);
  if (row) {
    row_ = *row;
  } else {
    row_.reset();
    context_.log("[HOLD] " + row.error() + "; the message is kept in memory only");
  }
  return row_.has_value();
}

void HeldMessage::forget() {
  text_.reset();
  row_.reset();
}

void HeldMessage::release() {
  if (!row_) return forget();
  const auto root = common::vurnery_dir();
  // Marking is tried up to three times, and not at all when the vurnery directory is unavailable;
  // only the third failure is logged, and the message is forgotten either way.
  for (int attempt = 0; root && attempt < 3; ++attempt) {
    const auto marked = common::mark_delivered(context_.psyche_id(), {*row_}, *root);
    if (marked) break;
    if (attempt == 2) {
      context_.log("[HOLD] could not mark the finished message delivered (" +
                   marked.error().message + "); it may be fed again");
    }
  }
  forget();
}

void HeldMessage::answered() {
  // Trimmed as in failed, so the key erased here matches the one counted there.
  if (text_) failed_turns_.erase(std::string(util::trim_white_space(*text_)));
  release();
}

std::optional<std::chrono::milliseconds> HeldMessage::failed() {
  if (!text_) return std::nullopt;
  const std::string text = *text_;
  const std::string key(util::trim_white_space(text));
  // operator[] starts an unseen key at zero, so a first failure counts one.
  const std::uint32_t failures = ++failed_turns_[key];
  if (failures >= MAX_FAILED_TURNS) {
    failed_turns_.erase(key);
    release();
    const std::string& self_id = context_.self_id();
    const std::string& psyche_id = context_.psyche_id();
    const std::string sender = sender_of(text);
    context_.log(logtext::GAVE_UP + std::to_string(failures) + " failed turns (body_len=" +
                 std::to_string(text.size()) + "); telling " + self_id);
    const std::string notice = "The Psyche " + psyche_id + " gave up a message from " +
                               (sender.empty() ? std::string("no named sender") : sender) +
                               " after " + std::to_string(failures) +
                               " failed turns; its first line: " + first_line(text);
    fault_barrier([&] { (void)deliver_body(self_id, psyche_id, notice); });
    return std::nullopt;
  }
  auto wait = context_.config().retry_delay;
  // The wait grows fourfold per earlier failure: with a retry_delay of 1000 ms the first failure
  // waits 1000 ms and the second 4000 ms; the third gives up before reaching here.
  for (std::uint32_t i = 1; i < failures; ++i) wait *= 4;
  const bool kept = in_spool();
  // Only a message without a spool row needs carrying; one with a row already waits in the spool.
  if (!kept) carried_ = text;
  context_.log(std::string(kept ? logtext::STAYS_IN_SPOOL : logtext::STAYS_IN_MEMORY) +
               " (failed " + std::to_string(failures) + "/" + std::to_string(MAX_FAILED_TURNS) +
               "); next try in " + std::to_string(wait.count()) + " ms");
  forget();
  return wait;
}

std::optional<std::string> HeldMessage::take_carried() {
  return std::exchange(carried_, std::nullopt);
}

void HeldMessage::keep_at_stop() {
  // Carried, or being fed again while the spool still could not keep it.
  std::optional<std::string> memory = carried_;
  if (!memory && !row_) memory = text_;
  if (!memory) return;
  const std::string size = std::to_string(memory->size());
  if (const auto row = spool_row(*memory); !row) {
    context_.log(logtext::LOST_AT_STOP + size + "; " + row.error() + ")");
    return;
  }
  context_.log(logtext::KEPT_AT_STOP + size + ")");
  carried_.reset();
  forget();
}

}  // namespace vurn::live::wrapper
