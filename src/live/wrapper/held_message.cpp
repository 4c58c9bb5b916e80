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

std::optional<std::int64_t> HeldMessage::spool_row(const std::string& text) const {
  const auto root = common::vurnery_dir();
  if (!root) {
    context_.log("[HOLD] the spool cannot be had; the message is kept in memory only");
    return std::nullopt;
  }
  // As the inner poll printed it: a complete envelope with no sender, which
  // the next poll prints again unchanged.
  const std::string body(util::trim_white_space(text));
  const auto row = common::spool_message_row(context_.psyche_id(), "", body, *root);
  if (!row) {
    context_.log("[HOLD] could not keep the message in the spool (" + row.error().message +
                 "); it is kept in memory only");
    return std::nullopt;
  }
  return *row;
}

bool HeldMessage::hold(const std::string& text) {
  text_ = text;
  row_ = spool_row(text);
  return row_.has_value();
}

void HeldMessage::forget() {
  text_.reset();
  row_.reset();
}

void HeldMessage::release() {
  if (!row_) return forget();
  const auto root = common::vurnery_dir();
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
  if (text_) failed_turns_.erase(std::string(util::trim_white_space(*text_)));
  release();
}

std::optional<std::chrono::milliseconds> HeldMessage::failed() {
  if (!text_) return std::nullopt;
  const std::string text = *text_;
  const std::string key(util::trim_white_space(text));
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
  for (std::uint32_t i = 1; i < failures; ++i) wait *= 4;
  const bool kept = in_spool();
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
  if (carried_ && !spool_row(*carried_)) {
    context_.log("[HOLD] a message the spool could not keep is lost with this stop (body_len=" +
                 std::to_string(carried_->size()) + ")");
  }
}

}  // namespace vurn::live::wrapper
