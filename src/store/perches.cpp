#include "store/perches.h"

#include "store/vurnery.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process_tree.h"

namespace vurn::common {
namespace {

// Calls `visit` with each subdirectory of vurnery in listing order. Returns
// false when the directory cannot be had or listed. A failure part-way through ends
// the listing with what was seen so far.
template <typename Visit>
bool for_each_perch_dir(Visit&& visit) {
  const auto root = vurnery_dir();
  if (!root) return false;
  std::error_code ec;
  fs::directory_iterator it(*root, ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || type_ec) continue;
    visit(it->path());
  }
  return true;
}

// The directory name as UTF-8 when it is valid Unicode.
std::optional<std::string> strict_name(const fs::path& dir) {
  const fs::path name = dir.filename();
  std::string text = util::to_utf8(name);
  // The lossy conversion changes exactly the names that are not valid Unicode.
  if (util::u8path(text) != name) return std::nullopt;
  return text;
}

// Removes a file (or a link), never a directory; errors are ignored.
void remove_file(const fs::path& p) {
  std::error_code ec;
  const auto status = fs::symlink_status(p, ec);
  if (ec || fs::is_directory(status)) return;
  fs::remove(p, ec);
}

// The record's part of the online rule: a text pid, or a live process.
bool online_record(const InfoJson& info) {
  if (const auto pid = info.pid.as_number()) return util::is_process_alive(*pid);
  return true;
}

// What the self-perch rule asks of a record beside a `ready` file.
bool self_record(const InfoJson& info) {
  if (info.state == PerchState::Psyche || info.state == PerchState::Spine ||
      info.state == PerchState::Touch) {
    return false;
  }
  // The id comes from another process's file and becomes a path later.
  return is_perch_id_component(info.vurn_id);
}

ListedPerch list_one(const fs::path& dir) {
  ListedPerch perch;
  perch.dir = dir;
  if (auto name = strict_name(dir); name && is_perch_id_component(*name)) {
    perch.name = std::move(*name);
  }
  perch.info = read_info(dir);
  perch.ready = perch.info && util::exists(ready_path(dir));
  return perch;
}

}  // namespace

bool is_perch_online(std::string_view id) {
  if (!is_perch_id_component(id)) return false;
  const auto dir = perch_dir(id);
  if (!dir || !util::exists(ready_path(*dir))) return false;
  const auto info = read_info(*dir);
  return info && online_record(*info);
}

bool is_online(const ListedPerch& perch) {
  return perch.ready && perch.info && online_record(*perch.info);
}

PerchListing list_perches() {
  PerchListing listing;
  listing.listed =
      for_each_perch_dir([&](const fs::path& dir) { listing.perches.push_back(list_one(dir)); });
  return listing;
}

std::vector<PerchEntry> PerchListing::enumerated() const {
  std::vector<PerchEntry> out;
  for (const ListedPerch& p : perches) {
    if (p.info && p.name) out.emplace_back(*p.name, *p.info);
  }
  return out;
}

std::optional<std::vector<PerchEntry>> PerchListing::self_perches() const {
  if (!listed) return std::nullopt;
  std::vector<PerchEntry> out;
  for (const ListedPerch& p : perches) {
    if (p.ready && p.info && self_record(*p.info)) out.emplace_back(p.info->vurn_id, *p.info);
  }
  return out;
}

void PerchListing::reread(std::string_view id) {
  for (ListedPerch& p : perches) {
    if (p.dir.filename() == util::u8path(id)) p = list_one(p.dir);
  }
}

bool perch_alive(std::string_view id) {
  if (!is_perch_id_component(id)) return false;
  const auto found = perch_dir(id);
  if (!found || !util::exists(ready_path(*found))) return false;
  const auto pid = get_pid_from_info(*found);
  if (!pid) return true;  // no record, an unreadable one, or a text pid such as "BUSY"
  if (util::is_process_alive(*pid)) return true;
  const auto parent = get_parent_pid_from_info(*found);
  return parent && util::is_process_alive(*parent);
}

bool perch_exists(std::string_view id) {
  if (!is_perch_id_component(id)) return false;
  const auto record = info_file(id);
  return record && util::exists(*record);
}

std::vector<PerchEntry> enumerate_perches() {
  std::vector<PerchEntry> out;
  for_each_perch_dir([&](const fs::path& dir) {
    auto info = read_info(dir);
    if (!info) return;
    auto name = strict_name(dir);
    // Callers build paths from this name; refuse what cannot name a perch.
    if (!name || !is_perch_id_component(*name)) return;
    out.emplace_back(std::move(*name), std::move(*info));
  });
  return out;
}

bool is_worker_perch(std::string_view id) {
  const size_t at = id.rfind("-w");
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view rest = id.substr(at + 2);
  if (rest.empty()) return false;
  for (const char c : rest) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<InfoJson> self_perch_record(const fs::path& perch_dir) {
  if (!util::exists(ready_path(perch_dir))) return std::nullopt;
  auto info = read_info(perch_dir);
  if (!info || !self_record(*info)) return std::nullopt;
  return info;
}

std::optional<std::vector<PerchEntry>> list_self_perches() {
  std::vector<PerchEntry> out;
  const bool listed = for_each_perch_dir([&](const fs::path& dir) {
    if (auto info = self_perch_record(dir)) {
      std::string id = info->vurn_id;
      out.emplace_back(std::move(id), std::move(*info));
    }
  });
  if (!listed) return std::nullopt;
  return out;
}

void soft_stop_perch(const fs::path& perch_dir, std::string_view /*id*/) {
  for (const auto file : {ready_path, poison_path, idle_ready_path, has_messages_path}) {
    remove_file(file(perch_dir));
  }
  // Collect first: removing entries while the listing runs may skip some.
  std::vector<fs::path> messages;
  std::error_code ec;
  fs::directory_iterator it(inbox_path(perch_dir), ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Case-sensitive on every platform.
    if (util::to_utf8(it->path().extension()) == ".msg") messages.push_back(it->path());
  }
  for (const fs::path& p : messages) remove_file(p);
}

}  // namespace vurn::common
