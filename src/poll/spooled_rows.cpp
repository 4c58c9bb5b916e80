#include "poll/spooled_rows.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "msg/spool.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "util/fs.h"
#include "util/stop_signal.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;

void spool_fault(std::string_view id, const Error& e) {
  (void)util::write_line(stderr,
                         "vurn: poll " + std::string(id) + ": cannot read the spool: " + e.message);
}

/// How one batch's writer ended.
struct WriterEnd {
  bool write_failed = false;
  bool held_back = false;  ///< rows went back for a slow reader
  bool paced = false;      ///< the pace held the rest
  std::optional<common::ClaimedRow> too_long;
};

}  // namespace

// The flag is only a hint: a process that removed it and ended before
// draining leaves rows behind without one, so the first call of a run
// (`ignore_flag`) looks at the spool whatever the flag says.
SpoolShown show_spooled(std::string_view id, bool ignore_flag,
                        const std::function<bool(const std::string&)>& show, std::size_t limit,
                        const std::function<bool(const std::string&)>& has_room,
                        const RowPace& pace) {
  const auto dir = common::perch_dir(id);
  if (!dir) return {};
  const fs::path flag = common::has_messages_path(*dir);
  if (!ignore_flag && !util::exists(flag)) return {};
  if (ignore_flag && !util::exists(common::spool_path(*dir))) return {};
  const fs::path root = dir->parent_path();
  SpoolShown result;
  // One connection for the whole hand-out, each batch claimed in a
  // transaction of its own.
  auto db = common::open_spool_for_batches(id, root);
  if (!db) spool_fault(id, db.error());
  bool spool_failed = !db;
  // Each row is written on its own, so a write that fails leaves the rows
  // after it waiting. A row the reader has no room for would hold up the
  // rest of its batch, claimed but not shown, for as long as the reader
  // dawdles: those go back first, and rows are claimed one at a time until
  // the reader has room again. So a poll stuck on a slow reader holds only
  // the row it is writing.
  bool reader_keeps_up = true;
  WriterEnd end;
  const common::RowWriter write = [&](const std::vector<common::ClaimedRow>& rows) {
    std::size_t written = 0;
    end = WriterEnd{};
    for (; written < rows.size(); ++written) {
      const RowTurn turn = pace.turn ? pace.turn(rows[written].text) : RowTurn::show;
      if (turn == RowTurn::hold) {
        end.paced = true;
        break;
      }
      if (turn == RowTurn::leave_to_hooks) {
        end.too_long = rows[written];
        break;
      }
      reader_keeps_up = !has_room || has_room(rows[written].text);
      if (!reader_keeps_up && rows.size() > 1) {
        end.held_back = true;
        break;
      }
      if (!show(rows[written].text)) {
        end.write_failed = true;
        break;
      }
    }
    return written;
  };
  for (bool first_batch = true; db && result.shown < limit && !util::stop_requested();
       first_batch = false) {
    const std::size_t wanted =
        std::min(limit - result.shown, reader_keeps_up ? SPOOL_BATCH_ROWS : std::size_t{1});
    auto batch = common::hand_out_rows(
        *db, id, root, {.include_deferred = false, .limit = wanted, .remove_history = first_batch},
        write);
    if (!batch) {
      spool_fault(id, batch.error());
      spool_failed = true;
      break;
    }
    result.shown += batch->shown;
    if (batch->stranded > 0) {
      (void)util::write_line(stderr, "vurn: poll " + std::string(id) + ": " +
                                         std::to_string(batch->stranded) +
                                         " spooled message(s) could not be printed nor put back; "
                                         "they are marked delivered");
      spool_failed = true;
      result.output_failed = end.write_failed;
      break;
    }
    if (end.write_failed) {
      result.output_failed = true;
      break;
    }
    if (end.paced) {
      result.held = true;
      break;
    }
    if (end.too_long) {
      // Back to waiting by now: it stays there for the hooks.
      const auto deferred = common::defer_waiting(*db, end.too_long->id);
      if (!deferred) {
        spool_fault(id, deferred.error());
        spool_failed = true;
        break;
      }
      if (*deferred) {
        ++result.left_to_hooks;
        if (pace.left_to_hooks) pace.left_to_hooks(end.too_long->text);
      }
      continue;
    }
    // A batch that came out short found the spool empty.
    if (!end.held_back && batch->shown < wanted) break;
  }
  // The flag stays up while rows are handed out, so a hook may take some of
  // them meanwhile. It goes once the spool was read, and comes back when
  // rows still wait (deferred ones, ones left for later, or one a sender
  // stored after the last claim: its own flag may have gone just now).
  if (!spool_failed) {
    std::error_code ec;
    fs::remove(flag, ec);
  }
  const auto left = db ? common::pending_count(*db) : common::pending_count(id, root);
  if (spool_failed || !left || *left > 0) (void)util::touch_file(flag);
  if (db) common::end_batches(*db);
  return result;
}

}  // namespace vurn
