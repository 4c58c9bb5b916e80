/*
 * Reads, rewrites and hands out each agent's context documents in the shared store. A save or an
 * amendment takes the agent's lock with lock_context_of and rereads the document under it. It then
 * builds the new text with saved_context_text or amended_context_text, replaces the file whole
 * through write_document, and versions the store with commit_psyche_context. Clearing instead goes
 * through remove_into_history under the same lock. Readers use read_text, which treats missing,
 * oversized or non-UTF-8 files as absent.
 */
#include "live/context_store.h"

#include <chrono>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "live/context_versioning.h"
#include "store/commune_cursor.h"
#include "store/context_paths.h"
#include "store/read_caps.h"
#include "store/time.h"
#include "store/vurnery.h"
#include "util/clock.h"
#include "util/file_lock.h"
#include "util/fs.h"
#include "util/json_depth.h"
#include "util/path.h"
#include "util/utf8.h"
#include "util/white_space.h"

namespace vurn::live {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::string_view kPulseLogHeading = "## Pulse Log (gen";
/// Long enough for another save of the same agent, `git` children included.
constexpr std::chrono::seconds kContextLockWait{120};

// A document or record as UTF-8 text; nothing when it is missing, does not
// read or is damaged (over `cap` among them).
std::optional<std::string> read_text(const common::PathResult& path,
                                     std::size_t cap = common::CONTEXT_DOCUMENT_CAP) {
  // A path the store could not resolve counts as missing, like an absent file.
  if (!path) return std::nullopt;
  auto bytes = util::read_file(*path, cap);
  // Invalid UTF-8 counts as damaged, so callers get nothing rather than partial text.
  if (!bytes || !util::valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// Where the pulse log starts: the first line that begins with its heading.
std::optional<std::size_t> pulse_log_start(std::string_view text) {
  std::size_t pos = 0;
  // Steps from one line start to the next, so a heading in the middle of a line never matches. For
  // "a\n## Pulse Log (gen 2)" it returns 2. A last line without a break is still checked before
  // find returns npos.
  while (pos < text.size()) {
    if (text.substr(pos).starts_with(kPulseLogHeading)) return pos;
    const auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

std::string now_local_iso() { return common::local_iso_offset(util::now_secs()); }

// Replaces a document whole. One past the readers' cap would read as
// damaged, taking the stored context with it, so it is not written.
std::expected<void, std::string> write_document(const fs::path& path, const std::string& text) {
  // Checked before writing, so an over-cap text leaves the old document in place.
  if (text.size() > common::CONTEXT_DOCUMENT_CAP) {
    return std::unexpected(fmt::format("the document would grow past its {} MiB cap",
                                       common::CONTEXT_DOCUMENT_CAP / common::MiB));
  }
  if (auto w = util::atomic_write_string(path, text); !w)
    return std::unexpected(w.error().message());
  return {};
}

// Reads the context document for a change; nothing when it does not exist.
std::expected<std::optional<std::string>, std::string> read_for_change(const fs::path& path) {
  // A missing document is success with no text; each caller decides whether absence is an error.
  if (!util::exists(path)) return std::optional<std::string>{};
  auto bytes = util::read_file(path, common::CONTEXT_DOCUMENT_CAP);
  if (!bytes) return std::unexpected("failed to read context file: " + bytes.error().message());
  if (!util::valid_utf8(*bytes))
    return std::unexpected(std::string("failed to read context file: not valid UTF-8"));
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace

std::optional<PsycheStatus> parse_psyche_status(std::string_view text) {
  std::set<std::string> keys;
  bool repeated = false;
  // Records each top-level key as the parser meets it. A second sighting sets repeated, which
  // rejects the record even though the parsed object would hold only one value. Returning true
  // keeps every value.
  const json::parser_callback_t note_keys = [&](int depth, json::parse_event_t event,
                                                json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 &&
        !keys.insert(parsed.get<std::string>()).second)
      repeated = true;
    return true;
  };
  if (!util::json_depth_within(text)) return std::nullopt;
  // With exceptions off, malformed text yields a discarded value instead of throwing.
  const json j = json::parse(text, note_keys, false);
  if (repeated || j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto gen = j.find("generation");
  const auto name = j.find("session_name");
  const auto started = j.find("last_started");
  if (gen == j.end() || name == j.end() || started == j.end()) return std::nullopt;
  // Only a plain non-negative integer: fractions and "-0" are other types.
  if (!gen->is_number_unsigned() || gen->get<std::uint64_t>() > 0xFFFFFFFFull) return std::nullopt;
  if (!name->is_string() || !started->is_string()) return std::nullopt;
  return PsycheStatus{static_cast<std::uint32_t>(gen->get<std::uint64_t>()),
                      name->get<std::string>(), started->get<std::string>()};
}

std::optional<PsycheStatus> read_psyche_status(std::string_view id) {
  const auto text = read_text(common::psyche_status_file(id), common::STATUS_RECORD_CAP);
  if (!text) return std::nullopt;
  return parse_psyche_status(*text);
}

std::expected<util::FileLock, std::string> lock_context_of(std::string_view id) {
  const auto path = common::context_lock_file(id);
  if (!path) return std::unexpected(path.error().message);
  // Waits up to kContextLockWait, 120 seconds, for another holder before returning the busy error.
  auto lock = util::FileLock::acquire(*path, kContextLockWait);
  if (!lock)
    return std::unexpected(
        fmt::format("the stored context of {} is busy: {}", id, lock.error().message()));
  return std::move(*lock);
}

std::string strip_pulse_log(std::string_view text) {
  const auto start = pulse_log_start(text);
  // A text with no pulse log comes back byte for byte, without the trim and added break. With a
  // log, "notes\n\n## Pulse Log (gen 3)\n..." gives "notes\n".
  if (!start) return std::string(text);
  std::string out(util::trim_end_white_space(text.substr(0, *start)));
  out += '\n';
  return out;
}

std::optional<std::string> download_payload(std::string_view id) {
  std::string out;
  // Either document may be missing, and any records whether at least one read. An agent with only
  // one of the two still gets a payload.
  bool any = false;
  if (const auto mem = read_text(common::memformat_file(id))) {
    out += "<memformat>\n";
    out += *mem;
    out += "</memformat>\n\n";
    any = true;
  }
  if (const auto ctx = read_text(common::context_file(id))) {
    out += *ctx;
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

std::optional<std::string> download_payload_for_injection(std::string_view id) {
  const auto payload = download_payload(id);
  if (!payload) return std::nullopt;
  // Everything from the first pulse log heading on is dropped.
  return strip_pulse_log(*payload);
}

std::string amended_context_text(std::string_view old_text, std::string_view trimmed_body,
                                 std::string_view time) {
  // Trailing white space of the old text is dropped, so exactly one empty line separates it from
  // the amendment heading.
  return fmt::format("{}\n\n## Post-Signoff Amendment ({})\n{}\n",
                     util::trim_end_white_space(old_text), time, trimmed_body);
}

std::expected<AmendSignoffOutcome, std::string> amend_signoff_result(std::string_view id,
                                                                     std::string_view body) {
  // A body of only white space counts as empty and is rejected before any lock or file is touched.
  const std::string_view trimmed = util::trim_white_space(body);
  if (trimmed.empty()) return std::unexpected(std::string("empty amendment body"));
  const auto found = common::context_file(id);
  if (!found) return std::unexpected(found.error().message);
  const fs::path& path = *found;
  // Checked before the lock so a missing document fails at once instead of waiting; it is checked
  // again after the lock is held.
  if (!util::exists(path))
    return std::unexpected(
        fmt::format("NO-CONTEXT:{} (nothing to amend \u2014 no stored context)", id));
  auto lock = lock_context_of(id);
  if (!lock) return std::unexpected(lock.error());
  const auto old = read_for_change(path);
  if (!old) return std::unexpected(old.error());
  if (!*old)  // removed while this call waited for the lock
    return std::unexpected(
        fmt::format("NO-CONTEXT:{} (nothing to amend \u2014 no stored context)", id));
  // lock stays in scope through the versioning below, so this write and its commit happen within
  // one turn on the agent's lock.
  if (auto w = write_document(path, amended_context_text(**old, trimmed, now_local_iso())); !w)
    return std::unexpected("failed to write amended context: " + w.error());
  // Only an amendment moves the commune cursor; a save does not.
  common::bump_commune_cursor(id);
  commit_psyche_context(path.parent_path(), id);
  return AmendSignoffOutcome{true};
}

std::string saved_context_text(std::string_view old_text, std::string_view trimmed_summary,
                               std::string_view time) {
  const std::string section = fmt::format("## Context Save ({})\n{}\n", time, trimmed_summary);
  const auto log = pulse_log_start(old_text);
  // Sections go before the pulse log, and without a log before the whole old text. Old "A\n##
  // Pulse Log (gen 1)\nx" gives "A\n\n## Context Save (t)\nS\n\n## Pulse Log (gen 1)\nx".
  const std::string_view before =
      util::trim_end_white_space(old_text.substr(0, log.value_or(old_text.size())));
  std::string out(before);
  // An empty document gets no separator, so a new one starts with the section heading.
  if (!out.empty()) out += "\n\n";
  out += section;
  if (log) {
    out += '\n';
    out += old_text.substr(*log);
  }
  return out;
}

std::expected<fs::path, std::string> context_save_result(std::string_view id,
                                                         std::string_view summary) {
  const std::string_view trimmed = util::trim_white_space(summary);
  if (trimmed.empty()) return std::unexpected(std::string("empty context summary"));
  const auto found = common::context_file(id);
  if (!found) return std::unexpected(found.error().message);
  const fs::path& path = *found;
  auto lock = lock_context_of(id);
  if (!lock) return std::unexpected(lock.error());
  const auto old = read_for_change(path);
  if (!old) return std::unexpected(old.error());
  // A missing document is saved as if empty, which creates it holding only the new section.
  if (auto w = write_document(
          path, saved_context_text(old->value_or(std::string{}), trimmed, now_local_iso()));
      !w)
    return std::unexpected("failed to write context: " + w.error());
  commit_psyche_context(path.parent_path(), id);
  return path;
}

std::expected<std::vector<std::string>, std::string> clear_psyche_result(std::string_view id) {
  const auto context = common::context_file(id);
  if (!context) return std::unexpected(context.error().message);
  auto lock = lock_context_of(id);
  if (!lock) return std::unexpected(lock.error());
  // The store is the context document's folder. Both document names are passed, and
  // remove_into_history skips whichever does not exist.
  const fs::path store = context->parent_path();
  SystemGit git(store);
  const auto removed =
      remove_into_history(store, id, {common::context_name(id), common::memformat_name(id)}, git);
  if (!removed) {
    return std::unexpected(
        fmt::format("cannot clear the stored context of {}: {}", id, removed.error()));
  }
  return *removed;
}

}  // namespace vurn::live
