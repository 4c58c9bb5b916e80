/*
 * Holds a wrapper's config, the Psyche id derived from its Self id, and its log, and answers
 * whether a stop was asked for. pause and stop_watch build on stop_asked so waits and children end
 * soon after a stop request.
 */
#include "live/wrapper/wrapper_context.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "store/psyche_id.h"
#include "store/vurnery.h"
#include "util/fs.h"

namespace vurn::live::wrapper {
namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path default_log(std::string_view psyche_id) {
  return common::perch_file(psyche_id, common::wrapper_log_path).value_or(std::filesystem::path());
}

}  // namespace

WrapperContext::WrapperContext(WrapperConfig config)
    : config_(std::move(config)),
      psyche_id_(common::psyche_id_of(config_.self_id)),
      log_(config_.log_path.empty() ? default_log(psyche_id_) : config_.log_path) {}

bool WrapperContext::stop_asked() const {
  // An empty stop_requested means no stop is ever asked for.
  return config_.stop_requested && config_.stop_requested();
}

bool WrapperContext::pause(std::chrono::milliseconds d) const {
  const auto until = Clock::now() + d;
  while (Clock::now() < until) {
    if (stop_asked()) return false;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(100), until - Clock::now()));
  }
  // A final check, so a stop that came during the last step still returns false.
  return !stop_asked();
}

ChildWatch WrapperContext::stop_watch() const {
  ChildWatch w;
  // Captures this, so the watch must not outlive the context.
  w.stop = [this] { return stop_asked(); };
  return w;
}

bool WrapperContext::psyche_ready() const {
  const auto ready = common::ready_file(psyche_id_);
  // False also when the ready file's path cannot be resolved.
  return ready && util::exists(*ready);
}

}  // namespace vurn::live::wrapper
