#include "common/listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "common/protocol.h"
#include "common/registry.h"
#include "common/types.h"
#include "common/vurnery.h"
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
  if (!socket) return std::unexpected(fmt::format("Failed to bind TCP listener: {}", socket.error().message));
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
      disarmed_(other.disarmed_) {}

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
  }
  return *this;
}

PerchListener::~PerchListener() { release(); }

void PerchListener::release() {
  // Only the listener that still owns its socket owns the registration; a
  // moved-from one has nothing to release.
  if (!socket_.valid()) return;
  if (!disarmed_) {
    (void)unregister(id_, registry_root_);
    mark_busy(record_path_);
  }
  socket_.close();
}

std::optional<std::expected<std::string, util::IoError>> PerchListener::blocking_until(
    Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  const std::int64_t left_ms =
      left <= Clock::duration::zero()
          ? 0
          : std::min<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count(),
                                   INT32_MAX_MS);
  const std::int64_t wait = std::max<std::int64_t>(0, std::min<std::int64_t>(left_ms, timeout_ms_));
  if (!util::wait_readable(socket_, static_cast<int>(wait))) return std::nullopt;
  return accept_one();
}

std::optional<std::expected<std::string, util::IoError>> PerchListener::accept_one() {
  auto conn = util::accept_connection(socket_);
  if (!conn) return std::nullopt;
  // The frame read gives up once the peer makes no progress for the stall
  // limit, so a silent local process cannot hold the perch.
  auto result = read_message(*conn);
  conn->close();
  return result;
}

void mark_busy(const std::filesystem::path& record_path) {
  const auto text = util::read_file(record_path);
  if (!text) return;
  auto info = parse_info(*text);
  if (!info) return;
  info->pid = PidValue::text("BUSY");
  (void)util::write_file(record_path, serialize_info(*info));
}

}  // namespace vurn::common
