/*
 * Writes and reads the hand-off record as a JSON object with three keys. write_atomic serialises a
 * state and hands the text to util::atomic_write_string. load_and_delete reads the file back under
 * HANDOFF_RECORD_CAP, checks that it is UTF-8, parses it with the private parse, and then removes
 * the file so the record is used at most once. to_string and operator<< give a one-line diagnostic
 * form.
 */
#include "store/wrapper_state.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <ostream>

#include "store/read_caps.h"
#include "util/fs.h"
#include "util/json_depth.h"
#include "util/utf8.h"

namespace vurn::common {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Accepts only an object that holds all three keys with a string session id; extra keys are
// ignored. Any other shape, or text nested deeper than json_depth_within allows, gives nothing.
std::optional<WrapperHandoffState> parse(const std::string& text) {
  if (!util::json_depth_within(text)) return std::nullopt;
  // Parsed without exceptions: text that does not parse yields a discarded value, which fails the
  // object check below.
  const Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto uuid = j.find("session_uuid");
  const auto gen = j.find("gen");
  const auto epoch = j.find("last_fresh_launch_epoch");
  if (uuid == j.end() || gen == j.end() || epoch == j.end()) return std::nullopt;
  if (!uuid->is_string()) return std::nullopt;

  WrapperHandoffState state;
  state.session_uuid = uuid->get<std::string>();
  // Whole numbers only: 42.0 is not a generation.
  if (gen->is_number_unsigned()) {
    const auto v = gen->get<std::uint64_t>();
    // A generation must fit in 32 bits: 4294967296 is refused rather than wrapped to 0.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    state.gen = static_cast<std::uint32_t>(v);
  } else if (gen->is_number_integer()) {
    const auto v = gen->get<std::int64_t>();
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    state.gen = static_cast<std::uint32_t>(v);
  } else {
    return std::nullopt;
  }
  if (epoch->is_number_unsigned()) {
    const auto v = epoch->get<std::uint64_t>();
    // An unsigned value above INT64_MAX would turn negative when cast, so it is refused.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    state.last_fresh_launch_epoch = static_cast<std::int64_t>(v);
  } else if (epoch->is_number_integer()) {
    state.last_fresh_launch_epoch = epoch->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  return state;
}

}  // namespace

std::string to_string(const WrapperHandoffState& s) {
  // The id is made valid UTF-8 and dumped as a JSON string, so it shows quoted and escaped.
  return fmt::format(
      "WrapperHandoffState {{ session_uuid: {}, gen: {}, last_fresh_launch_epoch: {} }}",
      Json(util::lossy_utf8(s.session_uuid)).dump(), s.gen, s.last_fresh_launch_epoch);
}

std::ostream& operator<<(std::ostream& os, const WrapperHandoffState& state) {
  return os << to_string(state);
}

std::expected<void, std::error_code> write_atomic(const fs::path& path,
                                                  const WrapperHandoffState& state) {
  std::string text;
  try {
    Json j;
    j["session_uuid"] = state.session_uuid;
    j["gen"] = state.gen;
    j["last_fresh_launch_epoch"] = state.last_fresh_launch_epoch;
    text = j.dump(2);
  } catch (const Json::exception&) {
    // A session id that is not UTF-8 cannot be written as JSON text.
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return util::atomic_write_string(path, text);
}

std::optional<WrapperHandoffState> load_and_delete(const fs::path& path) {
  // ec only absorbs removal errors below; they are never reported to the caller.
  const auto text = util::read_file(path, HANDOFF_RECORD_CAP);
  std::error_code ec;
  if (!text) {
    // A damaged record (a link, no regular file, over its cap) goes as a
    // malformed one does; the link itself, never what it names.
    if (util::is_file_fault(text.error())) fs::remove(path, ec);
    return std::nullopt;
  }
  if (!util::valid_utf8(*text)) return std::nullopt;
  std::optional<WrapperHandoffState> state = parse(*text);
  // One read only: a malformed record must not be tried again either.
  fs::remove(path, ec);
  return state;
}

}  // namespace vurn::common
