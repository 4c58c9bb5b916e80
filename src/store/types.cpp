#include "store/types.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <set>
#include <thread>

#include "store/read_caps.h"
#include "store/time.h"
#include "store/vurnery.h"
#include "util/fs.h"
#include "util/json_depth.h"
#include "util/utf8.h"

namespace vurn::common {
namespace {

using json = nlohmann::ordered_json;

struct StateName {
  PerchState state;
  std::string_view json;
  std::string_view display;
};

constexpr std::array<StateName, 7> kStates{{
    {PerchState::Listener, "listener", "Listener"},
    {PerchState::Capsule, "capsule", "Capsule"},
    {PerchState::Live, "live", "Live"},
    {PerchState::Psyche, "psyche", "Psyche"},
    {PerchState::Spine, "spine", "Spine"},
    {PerchState::Touch, "touch", "Touch"},
    {PerchState::Working, "working", "Working"},
}};

const StateName& state_name(PerchState state) {
  for (const auto& s : kStates) {
    if (s.state == state) return s;
  }
  return kStates[0];
}

// The DOM parser keeps one value of a key given twice; this pass only looks
// for a key of the record itself given twice and stops at the first one.
// Keys inside the values of unknown keys are not the record's and are ignored.
class DuplicateKeyCheck : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t& k) override { return depth_ != 1 || keys_.insert(k).second; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool open() {
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  std::set<std::string> keys_;
};

const json* member(const json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::uint32_t> as_u32(const json& v) {
  // Only a plain non-negative integer: "-0", fractions and exponent forms
  // arrive as other number types and are refused.
  if (!v.is_number_unsigned()) return std::nullopt;
  const auto n = v.get<std::uint64_t>();
  if (n > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

bool required_string(const json& obj, const char* key, std::string& out) {
  const json* v = member(obj, key);
  if (v == nullptr || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Absent and null read as nothing; any other type fails the record.
bool optional_string(const json& obj, const char* key, std::optional<std::string>& out) {
  const json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool optional_u32(const json& obj, const char* key, std::optional<std::uint32_t>& out) {
  const json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return true;
  out = as_u32(*v);
  return out.has_value();
}

}  // namespace

std::string_view perch_state_json(PerchState state) { return state_name(state).json; }

std::optional<PerchState> perch_state_from_json(std::string_view text) {
  for (const auto& s : kStates) {
    if (s.json == text) return s.state;
  }
  return std::nullopt;
}

std::string_view perch_state_display(PerchState state) { return state_name(state).display; }

std::optional<std::uint32_t> PidValue::as_number() const {
  if (const auto* n = std::get_if<std::uint32_t>(&value)) return *n;
  return std::nullopt;
}

const std::string* PidValue::as_text() const { return std::get_if<std::string>(&value); }

InfoJson InfoJson::make(std::string_view vurn_id, std::string_view mode, std::uint32_t pid,
                        std::string_view session_id, PerchState state,
                        std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd) {
  InfoJson info;
  info.vurn_id = vurn_id;
  info.started = local_timestamp();
  info.mode = mode;
  info.pid = PidValue::number(pid);
  info.session_id = session_id;
  info.state = state;
  info.parent_pid = parent_pid;
  info.cwd = std::move(cwd);
  return info;
}

std::string serialize_info(const InfoJson& info) {
  json j = json::object();
  j["vurn_id"] = info.vurn_id;
  j["started"] = info.started;
  j["mode"] = info.mode;
  if (auto n = info.pid.as_number()) {
    j["pid"] = *n;
  } else {
    j["pid"] = *info.pid.as_text();
  }
  j["session_id"] = info.session_id;
  j["state"] = std::string(perch_state_json(info.state));
  if (info.parent_pid) j["parent_pid"] = *info.parent_pid;
  if (info.parent_id) j["parent_id"] = *info.parent_id;
  if (info.agent_id) j["agent_id"] = *info.agent_id;
  if (info.cwd) j["cwd"] = *info.cwd;
  // A caller's text that is not UTF-8 must not throw here; it is written
  // with replacement characters instead.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<InfoJson> parse_info(std::string_view text) {
  // A byte-order mark is not JSON; the parser would skip it silently.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (!util::json_depth_within(text)) return std::nullopt;
  json j;
  try {
    DuplicateKeyCheck check;
    if (!json::sax_parse(text, &check)) return std::nullopt;
    j = json::parse(text, nullptr, false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (j.is_discarded() || !j.is_object()) return std::nullopt;

  InfoJson info;
  if (!required_string(j, "vurn_id", info.vurn_id)) return std::nullopt;
  if (!required_string(j, "started", info.started)) return std::nullopt;
  if (!required_string(j, "mode", info.mode)) return std::nullopt;

  const json* pid = member(j, "pid");
  if (pid == nullptr) return std::nullopt;
  if (auto n = as_u32(*pid)) {
    info.pid = PidValue::number(*n);
  } else if (pid->is_string()) {
    info.pid = PidValue::text(pid->get<std::string>());
  } else {
    return std::nullopt;
  }

  if (!required_string(j, "session_id", info.session_id)) return std::nullopt;
  std::string state;
  if (!required_string(j, "state", state)) return std::nullopt;
  const auto parsed_state = perch_state_from_json(state);
  if (!parsed_state) return std::nullopt;
  info.state = *parsed_state;

  if (!optional_u32(j, "parent_pid", info.parent_pid)) return std::nullopt;
  if (!optional_string(j, "parent_id", info.parent_id)) return std::nullopt;
  if (!optional_string(j, "agent_id", info.agent_id)) return std::nullopt;
  if (!optional_string(j, "cwd", info.cwd)) return std::nullopt;
  return info;
}

std::optional<InfoJson> read_info(const std::filesystem::path& perch_dir) {
  // Records are rewritten in place (the session-start hook, a listener's
  // release), so a read may meet one just emptied or half written: a record
  // that does not parse is read again after a moment before it counts as
  // damaged.
  // Four pauses, doubling from 2 ms: 30 ms in all, for a writer the
  // system paused halfway.
  std::chrono::milliseconds pause{2};
  for (int read = 1;; ++read) {
    auto text = util::read_file(info_path(perch_dir), PERCH_RECORD_CAP);
    if (!text) return std::nullopt;
    if (util::valid_utf8(*text)) {
      if (auto info = parse_info(*text)) return info;
    }
    if (read == 5) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

std::expected<void, std::error_code> write_info(const std::filesystem::path& perch_dir,
                                                const InfoJson& info) {
  const std::string text = serialize_info(info);
  // A record no reader takes would lose the perch.
  if (text.size() > PERCH_RECORD_CAP) return std::unexpected(util::FileFault::over_cap);
  return util::write_file(info_path(perch_dir), text);
}

std::optional<std::uint32_t> get_pid_from_info(const std::filesystem::path& perch_dir) {
  const auto info = read_info(perch_dir);
  if (!info) return std::nullopt;
  return info->pid.as_number();
}

std::optional<std::uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch_dir) {
  const auto info = read_info(perch_dir);
  if (!info) return std::nullopt;
  return info->parent_pid;
}

}  // namespace vurn::common
