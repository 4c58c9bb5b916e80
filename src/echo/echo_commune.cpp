/*
 * Runs one echo commune: it cuts the Self's recent Claude Code transcript into an excerpt file,
 * asks a child claude process on the haiku model to summarise it, and hands each brief to the
 * caller's sinks. run_echo_commune fixes the order: clear the idle sentinel, sweep old excerpts,
 * find the transcript through the Self's info record, read the cursor, cut the excerpt, run the
 * summariser, remove the excerpt, then perhaps advance the cursor. The cursor file is only ever
 * moved forward. The other functions are single steps the run composes: command, prompt, reply
 * parsing and envelope.
 */
#include "echo/echo_commune.h"

#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "msg/poll_events.h"
#include "store/agent_ids.h"
#include "store/claude_folders.h"
#include "store/commune_cursor.h"
#include "store/context_paths.h"
#include "store/handoff.h"
#include "store/psyche_id.h"
#include "store/time.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "util/clock.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/json_depth.h"
#include "util/path.h"
#include "util/spawn.h"
#include "util/white_space.h"

namespace vurn::echo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// These are the exact tags summariser_prompt asks for; commune_briefs matches them
// case-sensitively.
constexpr std::string_view kOpen = "[COMMUNE]";
constexpr std::string_view kClose = "[/COMMUNE]";

/// A fresh excerpt path: nanoseconds since 1970 name it, so runs for the
/// same or other Selves that start in the same second never share a file.
Result<fs::path> fresh_excerpt_path() {
  std::int64_t epoch = util::now_nanos();
  // Probes upward one nanosecond at a time until a name is free; an error resolving the psyche
  // directory ends the search.
  for (;;) {
    const auto path = common::echo_input_path(epoch);
    if (!path) return std::unexpected(data_home_unusable(path.error()));
    if (!util::exists(*path)) return *path;
    ++epoch;
  }
}

/// Removes excerpts that a run ended half-way left behind: none of a live
/// run is older than its summariser's time limit, so one past an hour is
/// stale. Errors are ignored; another run may remove the same file.
void sweep_stale_excerpts(const fs::path& psyche_dir) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  // The first error while reading the directory ends the sweep; only names that is_echo_input_name
  // accepts are touched.
  for (fs::directory_iterator it(psyche_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = util::to_utf8(it->path().filename());
    if (!common::is_echo_input_name(name)) continue;
    std::error_code time_ec;
    const auto written = fs::last_write_time(it->path(), time_ec);
    // A file whose time cannot be read is kept, as is one written less than STALE_EXCERPT_AGE ago.
    if (time_ec || now - written < STALE_EXCERPT_AGE) continue;
    std::error_code remove_ec;
    fs::remove(it->path(), remove_ec);
  }
}

/// Moves the cursor up to `cut`, never back: a commune made while the
/// summariser worked already stands later.
void advance_cursor(std::string_view self_id, std::int64_t cut) {
  // Example: stored 1700 and cut 1650 leave the stored value and write nothing; a missing or
  // unreadable cursor always gets cut.
  if (const auto stored = common::read_last_commune_epoch(self_id); stored && *stored >= cut)
    return;
  common::write_last_commune_epoch(self_id, cut);
}

}  // namespace

util::SubprocessOptions build_haiku_cmd(const fs::path& psyche_dir,
                                        std::string_view psyche_dir_text,
                                        std::string_view transcript_dir_text) {
  util::SubprocessOptions cmd;
  cmd.program = "claude";
  cmd.args = {"-p",
              "--model",
              "haiku",
              "--effort",
              "low",
              "--output-format",
              "json",
              "--no-session-persistence",
              "--disable-slash-commands",
              "--allowed-tools",
              std::string(SUMMARISER_TOOLS),
              "--add-dir",
              std::string(psyche_dir_text),
              "--add-dir",
              std::string(transcript_dir_text)};
  cmd.cwd = psyche_dir;
  // Both variables are dropped from the inherited environment first, so the child sees no
  // VURN_SESSION_ID and exactly one VURN_ECHO_COMMUNE, set to "1".
  for (auto& entry : util::current_environment()) {
    if (util::env_key_eq(entry.first, "VURN_SESSION_ID") ||
        util::env_key_eq(entry.first, "VURN_ECHO_COMMUNE")) {
      continue;
    }
    cmd.env.push_back(std::move(entry));
  }
  cmd.env.emplace_back("VURN_ECHO_COMMUNE", "1");
  cmd.in = util::Stdio::pipe;
  cmd.out = util::Stdio::pipe;
  cmd.err = util::Stdio::pipe;
  cmd.no_window = true;
  return cmd;
}

std::string compose_echo_commune_payload(std::string_view from, std::string_view timestamp,
                                         std::string_view note, std::string_view body) {
  // Attributes and body go through separate escapers, so the same text may come out differently
  // inside quotes and between tags.
  return "<EVENT type=\"echo_commune\" from=\"" + event_attr_escape(from) + "\" timestamp=\"" +
         event_attr_escape(timestamp) + "\" note=\"" + event_attr_escape(note) + "\">" +
         event_body_escape(body) + "</EVENT>";
}

void dispatch_commune_markers(std::string_view self_id, std::string_view psyche_id,
                              const std::vector<std::string>& briefs, std::string_view timestamp,
                              bool forward_to_self, const PsycheSink& psyche_sink,
                              const SelfSink& self_sink) {
  // The sender is the Psyche id derived from the Self id; the psyche_id argument only names the
  // target.
  const std::string from = common::psyche_id_of(self_id);
  for (const std::string& brief : briefs) {
    // An empty brief sends nothing to either sink.
    if (brief.empty()) continue;
    const std::string envelope =
        compose_echo_commune_payload(from, timestamp, ECHO_COMMUNE_NOTE, brief);
    psyche_sink(psyche_id, envelope);
    // Each brief reaches the Psyche before the Self, and both get the same envelope text.
    if (forward_to_self) self_sink(self_id, from, envelope);
  }
}

std::string summariser_prompt(std::string_view excerpt_path_text, std::string_view self_id) {
  std::string prompt;
  prompt += "You write commune briefs for the Psyche of the live agent \"";
  prompt += self_id;
  prompt +=
      "\". The Psyche is a companion session that keeps this agent's context; it cannot see "
      "what the agent's own session (its Self) has been doing, so your brief is how it finds "
      "out.\n\nThe file ";
  prompt += excerpt_path_text;
  prompt +=
      " holds the newest part of the Self's Claude Code transcript since the last brief: one "
      "JSON object per line, oldest first, with the user's messages and the Self's replies and "
      "thinking. Read it with the Read tool. You may look at the repository with git log, git "
      "diff and git status when that makes the brief clearer.\n\n"
      "Then write the brief: what the Self worked on, what it decided or found, what it is "
      "waiting for, and anything it said the Psyche should keep in mind. Be concrete and short; "
      "name files, commands and open questions.\n\n"
      "Write the brief between a line holding only [COMMUNE] and a line holding only "
      "[/COMMUNE]. When the Self worked on clearly separate matters, write one such block for "
      "each. Write nothing outside the blocks. When the file holds nothing worth telling the "
      "Psyche, write no block at all.\n";
  return prompt;
}

std::vector<std::string> commune_briefs(std::string_view reply_text) {
  std::vector<std::string> briefs;
  std::size_t at = 0;
  for (;;) {
    // at moves past each closing tag, so blocks are taken in order and never overlap.
    const std::size_t open = reply_text.find(kOpen, at);
    if (open == std::string_view::npos) break;
    const std::size_t close = reply_text.find(kClose, open + kOpen.size());
    // An unmatched opening tag ends the scan, so a reply cut short loses only its last block.
    if (close == std::string_view::npos) break;
    // A stray opening tag before the closing one starts nothing of its own:
    // the block is what follows the last opening tag.
    std::size_t start = open + kOpen.size();
    // Trace: "[COMMUNE] a [COMMUNE] b [/COMMUNE]" yields just "b", since start jumps past every
    // opening tag found before the close.
    for (std::size_t again = reply_text.find(kOpen, start);
         again != std::string_view::npos && again < close; again = reply_text.find(kOpen, start)) {
      start = again + kOpen.size();
    }
    // A block holding only white space becomes an empty string, which the run drops.
    briefs.emplace_back(util::trim_white_space(reply_text.substr(start, close - start)));
    at = close + kClose.size();
  }
  return briefs;
}

std::expected<std::string, std::string> summariser_result(const util::SubprocessResult& run) {
  // Checks go from the run's outcome to the JSON shape: timeout, exit status, parse, is_error,
  // then result.
  if (run.timed_out) return std::unexpected("no answer within the time limit");
  if (run.exit_code != 0) {
    return std::unexpected("exited with status " + std::to_string(run.exit_code));
  }
  const std::string_view out = util::trim_white_space(run.out);
  // The depth check runs before parsing; parse is called without exceptions, so malformed text
  // shows as discarded instead of throwing.
  if (!util::json_depth_within(out)) return std::unexpected("did not print one JSON object");
  const json reply = json::parse(out, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) {
    return std::unexpected("did not print one JSON object");
  }
  // A present is_error that is not a boolean also counts as an error; a missing one does not.
  if (const auto e = reply.find("is_error");
      e != reply.end() && (!e->is_boolean() || e->get<bool>())) {
    const auto subtype = reply.find("subtype");
    // A string subtype is appended in parentheses; a subtype of any other kind is left out.
    return std::unexpected("reported an error" + (subtype != reply.end() && subtype->is_string()
                                                      ? " (" + subtype->get<std::string>() + ")"
                                                      : std::string()));
  }
  const auto result = reply.find("result");
  if (result == reply.end() || !result->is_string()) {
    return std::unexpected("printed no result text");
  }
  return result->get<std::string>();
}

std::int64_t echo_cutoff(std::string_view self_id) {
  return common::read_last_commune_epoch(self_id).value_or(0);
}

Result<EchoRunReport> run_echo_commune(const EchoRunArgs& args, const EchoRunLimits& limits,
                                       const PsycheSink& psyche_sink, const SelfSink& self_sink) {
  // A cadence run consumes the idle that started it; a forced run was not
  // started by the sentinel and leaves it to the cadence.
  if (!args.force) {
    // The sentinel is found by the Psyche id, and a failure to remove it is ignored.
    if (const auto sentinel = common::more_done_file(args.psyche_id)) {
      std::error_code ec;
      fs::remove(*sentinel, ec);
    }
  }

  const auto psyche_dir = common::psyche_dir();
  // From here a data-home failure ends the run as an error, unlike the plain report returned below
  // for a missing working directory.
  if (!psyche_dir) return std::unexpected(data_home_unusable(psyche_dir.error()));
  const auto self_dir = common::perch_dir(args.self_id);
  if (!self_dir) return std::unexpected(data_home_unusable(self_dir.error()));

  sweep_stale_excerpts(*psyche_dir);

  EchoRunReport report;
  // Without the Self's working directory no transcript can be named: the
  // same as a transcript that is not there, so the next run tries again.
  const auto record = common::read_info(*self_dir);
  // The report keeps its default ExcerptMissing source and the cursor is never reached, so it
  // stays where it was.
  if (!record || !record->cwd || record->cwd->empty()) return report;
  const auto projects = common::claude_projects_root();
  if (!projects) return std::unexpected(data_home_unusable(projects.error()));
  // The folder name is encode_project_path of the Self's cwd, placed below claude_projects_root.
  const fs::path transcript_dir =
      *projects / common::encode_project_path(util::u8path(*record->cwd));
  const fs::path transcript = common::transcript_path(transcript_dir, args.session_uuid);

  // The cutoff is read and cut_at taken before the excerpt is cut, so the cursor can never advance
  // past the moment extraction began.
  const std::int64_t cutoff = echo_cutoff(args.self_id);
  const auto excerpt = fresh_excerpt_path();
  if (!excerpt) return std::unexpected(excerpt.error());
  const std::int64_t cut_at = util::now_secs();
  // extract_excerpt fills the fresh file from the transcript using cutoff and limits.cap;
  // excerpt_source turns its outcome into the report's source.
  report.source = excerpt_source(extract_excerpt(transcript, *excerpt, cutoff, limits.cap));

  const auto* ok = std::get_if<ExcerptOk>(&report.source);
  // The window is consumed once a reply about it was read, or when it held
  // nothing to summarise; a summariser that gave no answer leaves it whole
  // for the next run.
  bool consumed = ok != nullptr && ok->counts.lines_written == 0;
  if (ok != nullptr && ok->counts.lines_written > 0) {
    // The stamp is taken before the child starts, so every brief of this run carries the same one.
    const std::string timestamp = common::utc_iso(util::now_secs());
    const util::SubprocessOptions cmd =
        build_haiku_cmd(*psyche_dir, util::to_utf8(*psyche_dir), util::to_utf8(transcript_dir));
    const auto run =
        util::run_subprocess(cmd, summariser_prompt(util::to_utf8(*excerpt), args.self_id),
                             util::deadline_in(limits.time_limit));
    // A failed start leaves both summarised and consumed false.
    if (!run) {
      report.summariser_failure = "could not be started: " + run.error();
    } else {
      // summarised is set once the child ran, even when its answer is then rejected.
      report.summarised = true;
      if (const auto text = summariser_result(*run); !text) {
        report.summariser_failure = text.error();
      } else {
        consumed = true;
        std::vector<std::string> briefs = commune_briefs(*text);
        // dispatch_commune_markers skips empty briefs anyway; erasing them here makes
        // report.briefs count only the delivered ones.
        std::erase(briefs, std::string());
        report.briefs = briefs.size();
        dispatch_commune_markers(args.self_id, args.psyche_id, briefs, timestamp,
                                 args.forward_to_self, psyche_sink, self_sink);
      }
    }
  }
  {
    std::error_code ec;
    // The excerpt is removed on every path past its creation, whether or not the summariser
    // answered.
    fs::remove(*excerpt, ec);
  }

  // Both must hold: the source must allow a bump and the window must have been consumed.
  if (should_bump_cursor(report.source) && consumed) {
    advance_cursor(args.self_id, cut_at);
    report.cursor_advanced = true;
  }
  // Only a run that delivered at least one brief records an EchoCommune bump.
  if (report.briefs > 0) common::bump(args.self_id, common::BumpKind::EchoCommune);
  return report;
}

std::string report_line(const EchoRunReport& report) {
  const ExcerptTag tag = excerpt_source_tag(report.source);
  // Tag, bytes, lines and unreadable come from excerpt_source_tag; briefs is the count delivered
  // this run.
  return "echo-commune: excerpt=" + tag.tag + " bytes=" + std::to_string(tag.bytes) +
         " lines=" + std::to_string(tag.lines) + " unreadable=" + std::to_string(tag.unreadable) +
         " briefs=" + std::to_string(report.briefs);
}

}  // namespace vurn::echo
