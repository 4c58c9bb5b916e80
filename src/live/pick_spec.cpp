/*
 * Builds the JSON specs from which a caller asks which agent to launch. Given a name,
 * build_resolve_spec validates it and gathers what this repository's history and the perch records
 * say about it. Without a name, build_history_spec reads the history and drops ids whose perch is
 * online. It sorts the rest newest first and chooses by count. No candidates gives a "prompt-new"
 * spec of starters, exactly one gives an "auto" spec, and more give a "pick" list. Starter labels
 * are prefixed with the sanitised name of the current directory. At most kMaxOptions entries
 * become options, while the body addendum lists every entry.
 */
#include "live/pick_spec.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "store/agent_ids.h"
#include "store/id_validate.h"
#include "store/perches.h"
#include "store/time.h"
#include "store/vurnery.h"
#include "util/clock.h"
#include "util/path.h"

namespace vurn::live {
namespace {

namespace fs = std::filesystem;
using json = PickSpecJson;

// A longer sanitised prefix is cut to this many characters.
constexpr std::size_t kMaxPrefix = 52;
// Only this many entries become clickable options; the rest appear only in the body addendum text.
constexpr std::size_t kMaxOptions = 3;

// ASCII only, so every byte of a multi-byte UTF-8 character is dropped.
bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

json option(std::string_view label, std::string_view description) {
  json o = json::object();
  o["label"] = label;
  o["description"] = description;
  return o;
}

// A path's last component as UTF-8 text; none for a root, an empty name or
// a name that is not valid Unicode.
std::optional<std::string> last_component(const fs::path& path) {
  // The root directory has an empty filename, which yields none.
  const fs::path name = path.filename();
  if (name.empty()) return std::nullopt;
  std::string text = util::to_utf8(name);
  // A lossy conversion does not come back to the same name.
  if (util::u8path(text) != name) return std::nullopt;
  return text;
}

fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  // A path that cannot be resolved (missing, not permitted) is compared as given rather than
  // failing the comparison.
  return ec ? p : c;
}

}  // namespace

std::optional<std::string> sanitize_repo_prefix(std::string_view text) {
  std::string out;
  for (const char c : text)
    if (id_char(c)) out += c;
  if (out.empty()) return std::nullopt;
  // For example, "my repo.v2" becomes "myrepov2".
  if (out.size() > kMaxPrefix) out.resize(kMaxPrefix);
  return out;
}

std::optional<std::string> repo_prefix() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  const auto name = last_component(cwd);
  if (!name) return std::nullopt;
  return sanitize_repo_prefix(*name);
}

std::string starter_label(const std::optional<std::string>& prefix, std::string_view starter_id) {
  // For example, prefix "myrepov2" and starter "planner" give "myrepov2-planner".
  if (!prefix) return std::string(starter_id);
  return *prefix + "-" + std::string(starter_id);
}

json build_prompt_new_spec() {
  const auto prefix = repo_prefix();
  json options = json::array();
  // Options take the first three starters of STARTER_POOL, while the addendum below lists all ten.
  for (std::size_t i = 0; i < kMaxOptions; ++i)
    options.push_back(
        option(starter_label(prefix, STARTER_POOL[i].id), STARTER_POOL[i].description));
  std::string pool;
  for (const Starter& s : STARTER_POOL) {
    if (!pool.empty()) pool += "\n";
    pool += "- " + starter_label(prefix, s.id) + " \u2014 " + std::string(s.description);
  }
  json spec = json::object();
  spec["kind"] = "prompt-new";
  spec["header"] = "Agent";
  spec["question"] = "No agents in this repo's history yet. Pick a starter or type your own.";
  spec["options"] = std::move(options);
  spec["body_addendum"] =
      "No agents in this repo's history yet. Pick a starter or type your own short single-word "
      "ID.\n\nFull starter pool:\n" +
      pool + "\n\n(Or type any other ID \u2014 must match [A-Za-z0-9_-]{1,64}.)";
  return spec;
}

json build_auto_spec(std::string_view id) {
  json spec = json::object();
  spec["kind"] = "auto";
  spec["id"] = id;
  return spec;
}

json build_pick_list_spec(const std::vector<Candidate>& candidates, std::int64_t now) {
  json options = json::array();
  std::string lines;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& [id, when] = candidates[i];
    const std::string age = common::relative_time(when, now);
    // Candidates arrive sorted, so the options are the three most recent; the addendum still lists
    // them all with their ages.
    if (i < kMaxOptions) options.push_back(option(id, age));
    if (!lines.empty()) lines += "\n";
    lines += "- " + id + " \u2014 " + age;
  }
  json spec = json::object();
  spec["kind"] = "pick";
  spec["header"] = "Agent";
  spec["question"] = "Which agent to launch?";
  spec["options"] = std::move(options);
  spec["body_addendum"] =
      "All known agents in this repo:\n" + lines + "\n\n(Or type a different name as 'Other'.)";
  return spec;
}

json build_history_spec() {
  const common::AgentIds history = common::read();
  const std::int64_t now = util::now_secs();
  std::vector<Candidate> candidates;
  for (const common::AgentEntry& e : history.ids) {
    // An id that cannot name a perch directory has no perch to be online.
    if (common::is_perch_id_component(e.id) && common::is_perch_online(e.id)) continue;
    candidates.emplace_back(e.id, common::iso_to_epoch(e.last_active));
  }
  // Newest first, with equal times ordered by id. For example, (a,100), (b,200), (c,100) become b,
  // a, c.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     if (a.second != b.second) return a.second > b.second;
                     return a.first < b.first;
                   });
  if (candidates.empty()) return build_prompt_new_spec();
  // A single candidate is launched without asking.
  if (candidates.size() == 1) return build_auto_spec(candidates[0].first);
  return build_pick_list_spec(candidates, now);
}

json build_resolve_spec(std::string_view name) {
  json spec = json::object();
  spec["kind"] = "resolve";
  spec["name"] = name;
  // An invalid name still gets every key, set to false or empty, plus the error text.
  if (auto ok = common::validate_agent_id(name); !ok) {
    spec["error"] = "invalid id: " + ok.error().display();
    spec["in_this_repo_history"] = false;
    spec["live"] = false;
    spec["other_repos"] = json::array();
    return spec;
  }
  const common::AgentIds history = common::read();
  // The name must match a history entry exactly.
  const bool in_history = std::any_of(history.ids.begin(), history.ids.end(),
                                      [&](const common::AgentEntry& e) { return e.id == name; });
  bool live = false;
  std::vector<std::string> others;
  // Each folder is listed once, in the order first seen.
  const auto remember = [&](const std::string& folder) {
    if (std::find(others.begin(), others.end(), folder) == others.end()) others.push_back(folder);
  };

  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // When the current directory cannot be read, `here` is empty, so every recorded folder counts as
  // another repository.
  const fs::path here = ec ? fs::path() : canonical_or_self(cwd);

  for (const auto& [dir_name, record] : common::enumerate_perches()) {
    // Worker perches are never counted.
    if (common::is_worker_perch(dir_name)) continue;
    // Perches match by the id recorded inside them, not by their directory name.
    if (record.vurn_id != name) continue;
    const bool online = common::is_perch_online(dir_name);
    // `live` is set by an online perch in any folder, this one included.
    if (online) live = true;
    if (record.cwd) {
      const fs::path recorded = util::u8path(*record.cwd);
      // Both sides are canonicalised, so a relative or linked spelling of this directory is not
      // taken for another repository.
      if (canonical_or_self(recorded) != here) {
        // A recorded folder without a usable last component is left out.
        if (const auto folder = last_component(recorded)) remember(*folder);
      }
    } else if (!in_history) {
      remember("<unknown>");
    }
  }
  spec["in_this_repo_history"] = in_history;
  spec["live"] = live;
  spec["other_repos"] = others;
  return spec;
}

json build_pick_spec(const std::optional<std::string>& resolve) {
  // An engaged optional resolves even when it holds an empty name.
  if (resolve) return build_resolve_spec(*resolve);
  return build_history_spec();
}

}  // namespace vurn::live
