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
/// While its caller shows spooled rows or at its release, how long the
/// listener waits for an older sender's close before it refuses the frame.
constexpr std::chrono::milliseconds kDivertGrace{50};
/// At its release, how long the listener takes new connections, and waits
/// for the close of a sender it has ended its side for.
constexpr std::chrono::milliseconds kReleaseTakeLimit{500};
constexpr std::chrono::milliseconds kReleaseCloseLimit{2000};
constexpr std::int64_t kInt32MaxMs = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kInt32MinMs = std::numeric_limits<std::int32_t>::min();

}  // namespace

std::int32_t accept_timeout_ms(std::chrono::milliseconds timeout) {
  // A cap of 2^31 ms or more does not fit the 32-bit count the socket wait
  // takes; it is clamped to the largest one (about 24.8 days), which differs
  // from "forever" only after that long. Negative caps clamp the same way and
  // then wait 0 ms.
  const std::int64_t ms = timeout.count();
  return static_cast<std::int32_t>(std::clamp(ms, kInt32MinMs, kInt32MaxMs));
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
      faults_(std::move(other.faults_)) {}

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
    faults_ = std::move(other.faults_);
  }
  return *this;
}

PerchListener::~PerchListener() { release(); }

void Delivery::kept() {
  if (!conn_.valid()) return;
  util::set_reset_on_close(conn_, false);
  conn_.close();
}

Result<void> PerchListener::spool(std::string_view payload) const {
  const PayloadParts parts = split_payload(payload);
  return spool_message(id_, parts.reply_to, parts.body, registry_root_);
}

std::size_t PerchListener::release(const FrameKeeper& keep) {
  // Only the listener that still owns its socket owns the registration; a
  // moved-from one has nothing to release.
  if (!socket_.valid()) return 0;
  // Unregistered first: from here on senders spool, and the only ones still
  // coming are those that looked the address up before.
  if (!disarmed_) {
    (void)unregister(id_, registry_root_);
    mark_busy(record_path_);
  }
  const FrameKeeper to_spool = [this](const std::string& payload) {
    return spool(payload).has_value();
  };
  const FrameKeeper& keeper = keep ? keep : to_spool;
  // What waits in the backlog is taken before the socket closes: an older
  // sender that wrote its frame and closed counts it delivered, and its
  // frame is kept. Connections are taken for a short while only, so a
  // process that keeps connecting cannot hold the release; a sender whose
  // close after this listener's end is still to come gets a bounded wait.
  const auto now0 = Clock::now();
  const auto stop_taking = now0 + kReleaseTakeLimit;
  for (Incoming& in : incoming_) {
    if (in.ended_ours) in.deadline = std::min(in.deadline, now0 + kReleaseCloseLimit);
  }
  std::size_t kept = 0;
  for (int wait = 0;;) {
    const bool taking = Clock::now() < stop_taking;
    const bool progressed = pump(wait, taking);
    const auto now = Clock::now();
    for (Incoming& in : incoming_) {
      if (in.ended_ours) in.deadline = std::min(in.deadline, now0 + kReleaseCloseLimit);
    }
    kept += settle(keeper, now);
    if (incoming_.empty() && (!taking || !progressed)) break;
    wait = incoming_.empty() ? 0 : static_cast<int>(std::max<std::int64_t>(1, ms_to_next(now)));
  }
  socket_.close();
  incoming_.clear();
  faults_.clear();
  return kept;
}

void PerchListener::divert_waiting(const FrameKeeper& keep) {
  if (!socket_.valid()) return;
  (void)pump(0, true);
  (void)settle(keep, Clock::now());
}

void PerchListener::hold_until(Clock::time_point deadline, const FrameKeeper& keep) {
  if (!socket_.valid()) return;
  const auto end =
      std::min(deadline, Clock::now() + std::chrono::milliseconds(std::max(0, timeout_ms_)));
  for (;;) {
    const auto now = Clock::now();
    (void)settle(keep, now);
    if (now >= end) return;
    std::int64_t wait = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
    if (!incoming_.empty()) wait = std::min(wait, ms_to_next(now));
    (void)pump(static_cast<int>(std::clamp<std::int64_t>(wait, 0, kInt32MaxMs)), true);
  }
}

std::size_t PerchListener::settle(const FrameKeeper& keep, Clock::time_point now) {
  std::size_t kept = 0;
  for (Incoming& in : incoming_) {
    if (in.gone) continue;
    if (in.payload && in.sender_done) {
      Delivery d(std::move(*in.payload), std::move(in.conn));
      in.gone = true;
      if (keep(d.payload())) {
        d.kept();
        ++kept;
      }
      continue;
    }
    // A frame this listener has not ended its side for is refused, so its
    // sender spools it now. An older sender closes right after its frame;
    // the moment given first lets its close arrive.
    if (!in.ended_ours && now - in.quiet_since >= kDivertGrace) {
      take_back_frame(in.conn);
      in.gone = true;
    }
  }
  expire(now);
  drop_gone();
  return kept;
}

std::optional<PerchListener::Received> PerchListener::blocking_until(Clock::time_point deadline) {
  const auto fault = [&] {
    util::IoError e = std::move(faults_.front());
    faults_.pop_front();
    return std::optional<Received>(std::unexpected(std::move(e)));
  };
  // The call ends by its deadline and after at most the cap.
  const auto start = Clock::now();
  const auto end = std::min(deadline, start + std::chrono::milliseconds(std::max(0, timeout_ms_)));
  for (;;) {
    auto now = Clock::now();
    expire(now);
    if (auto d = take_ready()) return Received(std::move(*d));
    if (!faults_.empty()) return fault();
    end_side_for_next(now);
    const auto left = end - now;
    std::int64_t wait =
        left <= Clock::duration::zero()
            ? 0
            : std::min<std::int64_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(left).count(), kInt32MaxMs);
    if (!incoming_.empty()) wait = std::min(wait, ms_to_next(now));
    const bool progressed = pump(static_cast<int>(wait), true);
    if (auto d = take_ready()) return Received(std::move(*d));
    if (!faults_.empty()) return fault();
    // A frame on its way keeps the call going until its end.
    if (!progressed && incoming_.empty()) return std::nullopt;
    if (Clock::now() >= end) return std::nullopt;
  }
}

bool PerchListener::pump(int wait_ms, bool take_new) {
  std::vector<const util::Socket*> sockets;
  sockets.reserve(incoming_.size() + 1);
  for (const Incoming& in : incoming_) sockets.push_back(&in.conn);
  if (take_new) sockets.push_back(&socket_);
  const std::vector<bool> ready = util::wait_any_readable(sockets, wait_ms);

  const auto now = Clock::now();
  bool progressed = false;
  const std::size_t old = incoming_.size();
  for (std::size_t i = 0; i < old; ++i) {
    if (ready[i] && step(incoming_[i], now)) progressed = true;
  }
  if (take_new && ready.back()) {
    for (;;) {
      auto conn = util::accept_waiting(socket_);
      // A failed accept is dropped, like the connection it was.
      if (!conn || !*conn) break;
      progressed = true;
      // Closed without its frame kept, by this process or by its end, the
      // connection resets: its sender then keeps the message.
      util::set_reset_on_close(**conn, true);
      Incoming in;
      in.conn = std::move(**conn);
      in.deadline = now + FRAME_READ_LIMIT;
      in.quiet_since = now;
      incoming_.push_back(std::move(in));
      // Its frame is often there already.
      (void)step(incoming_.back(), now);
    }
  }
  drop_gone();
  return progressed;
}

bool PerchListener::step(Incoming& in, Clock::time_point now) {
  if (in.gone || in.sender_done) return false;
  bool progressed = false;
  const auto fail = [&](util::IoError e) {
    faults_.push_back(std::move(e));
    take_back_frame(in.conn);
    in.gone = true;
    return true;
  };
  // Bounded, so a peer that floods the connection cannot hold the caller.
  for (int round = 0; round < 64; ++round) {
    if (!in.payload) {
      if (in.frame.complete()) {
        auto p = in.frame.take_payload();
        if (!p) return fail(std::move(p.error()));
        in.payload = std::move(*p);
        in.quiet_since = now;
        progressed = true;
        continue;
      }
      auto n = util::read_available(in.conn, in.frame.next(), in.frame.wanted());
      if (!n) {
        return fail(n.error().kind == util::IoErrorKind::unexpected_eof ? in.frame.ended_early()
                                                                        : std::move(n.error()));
      }
      if (*n == 0) return progressed;
      progressed = true;
      in.quiet_since = now;
      if (auto a = in.frame.advance(*n); !a) return fail(std::move(a.error()));
      continue;
    }
    // The whole frame is here: what matters now is how the sender ends. A
    // byte after the frame or a reset: it gave up on this listener and keeps
    // the message itself.
    char scratch[512];
    auto n = util::read_available(in.conn, scratch, sizeof scratch);
    if (n && *n == 0) return progressed;
    if (!n && n.error().kind == util::IoErrorKind::unexpected_eof) {
      in.sender_done = true;
    } else {
      util::reset_connection(in.conn);
      in.gone = true;
    }
    return true;
  }
  return progressed;
}

void PerchListener::end_side_for_next(Clock::time_point now) {
  for (const Incoming& in : incoming_) {
    if (!in.gone && in.ended_ours && !in.sender_done && now - in.ended_at < ACK_TURN) return;
  }
  for (Incoming& in : incoming_) {
    if (in.gone || !in.payload || in.sender_done || in.ended_ours) continue;
    if (!util::shutdown_send(in.conn)) {
      // Reset already: the sender keeps the message.
      take_back_frame(in.conn);
      in.gone = true;
      continue;
    }
    in.ended_ours = true;
    in.ended_at = now;
    in.deadline = now + ACK_CLOSE_LIMIT;
    return;
  }
}

std::optional<Delivery> PerchListener::take_ready() {
  for (Incoming& in : incoming_) {
    if (in.gone || !in.payload || !in.sender_done) continue;
    Delivery d(std::move(*in.payload), std::move(in.conn));
    in.gone = true;
    drop_gone();
    return d;
  }
  return std::nullopt;
}

void PerchListener::expire(Clock::time_point now) {
  for (Incoming& in : incoming_) {
    if (in.gone || in.sender_done || in.deadline > now) continue;
    // The process may have been busy elsewhere (a slow print) while the
    // frame or the close arrived: what is there is read before the time is called.
    (void)step(in, now);
    if (in.gone || in.sender_done) continue;
    if (!in.payload) {
      faults_.push_back(in.frame.timed_out(FRAME_READ_LIMIT));
    } else if (in.ended_ours) {
      faults_.push_back(util::IoError{
          util::IoErrorKind::timed_out,
          fmt::format("a sender did not close within {} ms of the listener's end; its message is "
                      "left to it",
                      static_cast<long long>(ACK_CLOSE_LIMIT.count()))});
    }
    // A whole frame still waiting for its turn past the frame's deadline:
    // its sender gave up long ago and keeps the message.
    take_back_frame(in.conn);
    in.gone = true;
  }
  drop_gone();
}

void PerchListener::drop_gone() {
  std::erase_if(incoming_, [](const Incoming& in) { return in.gone; });
}

std::int64_t PerchListener::ms_to_next(Clock::time_point now) const {
  auto next = Clock::time_point::max();
  const auto consider = [&](Clock::time_point t) {
    if (t > now) next = std::min(next, t);
  };
  bool waiting_turn = false;
  for (const Incoming& in : incoming_) {
    // A deadline that has passed is called at the next look.
    next = std::min(next, in.deadline);
    if (!in.ended_ours && !in.sender_done) {
      // The moment `settle` would refuse it.
      consider(in.quiet_since + kDivertGrace);
      if (in.payload) waiting_turn = true;
    }
  }
  if (waiting_turn) {
    for (const Incoming& in : incoming_) {
      if (in.ended_ours && !in.sender_done) consider(in.ended_at + ACK_TURN);
    }
  }
  if (next <= now) return 0;
  // Rounded up, so a wait that ends finds the connection expired.
  return std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count(),
                                kInt32MaxMs);
}

void mark_busy(const std::filesystem::path& record_path) {
  const auto text = util::read_file(record_path, PERCH_RECORD_CAP);
  if (!text) return;
  auto info = parse_info(*text);
  if (!info) return;
  info->pid = PidValue::text("BUSY");
  // Best effort: a record left as it was names a pid that ends with this
  // release.
  (void)util::write_file(record_path, serialize_info(*info));
}

}  // namespace vurn::common
