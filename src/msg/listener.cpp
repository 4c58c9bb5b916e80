#include "msg/listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "msg/protocol.h"
#include "msg/registry.h"
#include "msg/spool.h"
#include "store/read_caps.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "util/fs.h"

namespace vurn::common {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t INT32_MAX_MS = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t INT32_MIN_MS = std::numeric_limits<std::int32_t>::min();

}  // namespace

std::int32_t accept_timeout_ms(std::chrono::milliseconds timeout) {
  // A cap of 2^31 ms or more does not fit the 32-bit count the socket wait
  // takes; it is clamped to the largest one (about 24.8 days), which differs
  // from "forever" only after that long. Negative caps clamp the same way and
  // then wait 0 ms.
  const std::int64_t ms = timeout.count();
  return static_cast<std::int32_t>(std::clamp(ms, INT32_MIN_MS, INT32_MAX_MS));
}

std::expected<PerchListener, std::string> PerchListener::make(
    std::string_view id, std::chrono::milliseconds accept_timeout) {
  // The id names a directory that the release writes into.
  if (auto checked = validate_perch_id(id); !checked) {
    return std::unexpected(checked.error().display());
  }
  PerchListener l;
  l.id_ = std::string(id);
  auto root = vurnery_dir();
  if (!root) return std::unexpected(root.error().message);
  auto record = info_file(id);
  if (!record) return std::unexpected(record.error().message);
  l.registry_root_ = std::move(*root);
  l.record_path_ = std::move(*record);
  l.timeout_ms_ = accept_timeout_ms(accept_timeout);

  auto socket = util::bind_loopback_listener();
  if (!socket)
    return std::unexpected(fmt::format("Failed to bind TCP listener: {}", socket.error().message));
  auto address = util::local_address(*socket);
  if (!address)
    return std::unexpected(fmt::format("Failed to get local address: {}", address.error().message));
  if (auto r = register_agent(l.id_, *address, l.registry_root_); !r)
    return std::unexpected(fmt::format("Failed to register address: {}", r.error().message));
  l.address_ = std::move(*address);
  l.socket_ = std::move(*socket);
  return l;
}

PerchListener::PerchListener(PerchListener&& other) noexcept
    : id_(std::move(other.id_)),
      registry_root_(std::move(other.registry_root_)),
      record_path_(std::move(other.record_path_)),
      address_(std::move(other.address_)),
      timeout_ms_(other.timeout_ms_),
      socket_(std::move(other.socket_)),
      disarmed_(other.disarmed_),
      incoming_(std::move(other.incoming_)),
      done_(std::move(other.done_)) {}

PerchListener& PerchListener::operator=(PerchListener&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::move(other.id_);
    registry_root_ = std::move(other.registry_root_);
    record_path_ = std::move(other.record_path_);
    address_ = std::move(other.address_);
    timeout_ms_ = other.timeout_ms_;
    socket_ = std::move(other.socket_);
    disarmed_ = other.disarmed_;
    incoming_ = std::move(other.incoming_);
    done_ = std::move(other.done_);
  }
  return *this;
}

PerchListener::~PerchListener() { release(); }

std::size_t PerchListener::release() {
  // Only the listener that still owns its socket owns the registration; a
  // moved-from one has nothing to release.
  if (!socket_.valid()) return 0;
  // Unregistered first: from here on senders spool, and the only ones still
  // coming are those that looked the address up before.
  if (!disarmed_) {
    (void)unregister(id_, registry_root_);
    mark_busy(record_path_);
  }
  std::size_t spooled = 0;
  const auto keep_received = [&] {
    for (; !done_.empty(); done_.pop_front()) {
      if (!done_.front()) continue;
      const PayloadParts parts = split_payload(*done_.front());
      // The sender was told "delivered": a spool that stays busy past its
      // time-out (a drain holding it, a slow disk) gets two more tries.
      for (int attempt = 0; attempt < 3; ++attempt) {
        if (spool_message(id_, parts.reply_to, parts.body, registry_root_)) {
          ++spooled;
          break;
        }
      }
    }
  };
  keep_received();
  // Every sender was told its frame was delivered once it was written, so
  // what waits in the backlog is taken and read before the socket closes
  // (closing it would drop those connections). Connections accepted in the
  // first FRAME_READ_LIMIT are read to their own deadline; none is taken
  // after that, so a process that keeps connecting cannot hold the release.
  const auto stop_taking = Clock::now() + FRAME_READ_LIMIT;
  for (;;) {
    const auto now = Clock::now();
    expire(now);
    keep_received();
    const bool taking = now < stop_taking;
    if (!taking && incoming_.empty()) break;
    const bool progressed =
        pump(incoming_.empty() ? 0 : static_cast<int>(ms_to_earliest(now)), taking);
    keep_received();
    if (incoming_.empty() && !progressed) break;
  }
  socket_.close();
  incoming_.clear();
  return spooled;
}

std::optional<std::expected<std::string, util::IoError>> PerchListener::blocking_until(
    Clock::time_point deadline) {
  const auto pop = [&] {
    Received r = std::move(done_.front());
    done_.pop_front();
    return std::optional<Received>(std::move(r));
  };
  if (!done_.empty()) return pop();
  // The call ends by its deadline and after at most the cap.
  const auto start = Clock::now();
  const auto end = std::min(deadline, start + std::chrono::milliseconds(std::max(0, timeout_ms_)));
  for (;;) {
    const auto now = Clock::now();
    expire(now);
    if (!done_.empty()) return pop();
    const auto left = end - now;
    std::int64_t wait =
        left <= Clock::duration::zero()
            ? 0
            : std::min<std::int64_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(left).count(),
                  INT32_MAX_MS);
    if (!incoming_.empty()) wait = std::min(wait, ms_to_earliest(now));
    const bool progressed = pump(static_cast<int>(wait), true);
    if (!done_.empty()) return pop();
    // A frame still arriving keeps the call going until its end.
    if (!progressed || incoming_.empty() || Clock::now() >= end) return std::nullopt;
  }
}

bool PerchListener::pump(int wait_ms, bool take_new) {
  std::vector<const util::Socket*> sockets;
  sockets.reserve(incoming_.size() + 1);
  for (const Incoming& in : incoming_) sockets.push_back(&in.conn);
  if (take_new) sockets.push_back(&socket_);
  const std::vector<bool> ready = util::wait_any_readable(sockets, wait_ms);

  bool progressed = false;
  std::vector<bool> finished(incoming_.size(), false);
  for (std::size_t i = 0; i < incoming_.size(); ++i) {
    if (!ready[i]) continue;
    const ReadStep step = read_into(incoming_[i]);
    finished[i] = step.finished;
    progressed = progressed || step.finished || step.got_bytes;
  }
  if (take_new && ready.back()) {
    for (;;) {
      auto conn = util::accept_waiting(socket_);
      // A failed accept is dropped, like the connection it was.
      if (!conn || !*conn) break;
      progressed = true;
      incoming_.push_back(Incoming{std::move(**conn), Clock::now() + FRAME_READ_LIMIT, {}});
      // Its frame is often there already.
      finished.push_back(read_into(incoming_.back()).finished);
    }
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < incoming_.size(); ++i) {
    if (finished[i]) continue;
    if (kept != i) incoming_[kept] = std::move(incoming_[i]);
    ++kept;
  }
  incoming_.resize(kept);
  return progressed;
}

PerchListener::ReadStep PerchListener::read_into(Incoming& in) {
  ReadStep step;
  for (;;) {
    if (in.frame.complete()) {
      done_.push_back(in.frame.take_payload());
      step.finished = true;
      return step;
    }
    auto n = util::read_available(in.conn, in.frame.next(), in.frame.wanted());
    if (!n) {
      done_.push_back(std::unexpected(n.error().kind == util::IoErrorKind::unexpected_eof
                                          ? in.frame.ended_early()
                                          : std::move(n.error())));
      step.finished = true;
      return step;
    }
    if (*n == 0) return step;
    step.got_bytes = true;
    if (auto a = in.frame.advance(*n); !a) {
      done_.push_back(std::unexpected(std::move(a.error())));
      step.finished = true;
      return step;
    }
  }
}

void PerchListener::expire(Clock::time_point now) {
  std::erase_if(incoming_, [&](Incoming& in) {
    if (in.deadline > now) return false;
    // The process may have been busy elsewhere (a slow spool write) while
    // the frame arrived: what is there is read before the time is called.
    if (read_into(in).finished) return true;
    done_.push_back(std::unexpected(in.frame.timed_out(FRAME_READ_LIMIT)));
    return true;
  });
}

std::int64_t PerchListener::ms_to_earliest(Clock::time_point now) const {
  auto earliest = Clock::time_point::max();
  for (const Incoming& in : incoming_) earliest = std::min(earliest, in.deadline);
  if (earliest <= now) return 0;
  // Rounded up, so a wait that ends finds the connection expired.
  return std::min<std::int64_t>(
      std::chrono::ceil<std::chrono::milliseconds>(earliest - now).count(), INT32_MAX_MS);
}

void mark_busy(const std::filesystem::path& record_path) {
  const auto text = util::read_file(record_path, PERCH_RECORD_CAP);
  if (!text) return;
  auto info = parse_info(*text);
  if (!info) return;
  info->pid = PidValue::text("BUSY");
  (void)util::write_file(record_path, serialize_info(*info));
}

}  // namespace vurn::common
