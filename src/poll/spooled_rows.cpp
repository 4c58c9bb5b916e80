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

/// One hand-out of a perch's spool, batch after batch.
class HandOutRun {
 public:
  HandOutRun(std::string_view id, const std::function<bool(const std::string&)>& show,
             const std::function<bool(const std::string&)>& has_room, const RowPace& pace)
      : id_(id), show_(show), has_room_(has_room), pace_(pace) {}

  /// Each row is written on its own, so a write that fails leaves the rows
  /// after it waiting. A row the reader has no room for would hold up the
  /// rest of its batch, claimed but not shown, for as long as the reader
  /// dawdles: those go back first, and rows are claimed one at a time until
  /// the reader has room again. So a poll stuck on a slow reader holds only
  /// the row it is writing.
  std::size_t write(const std::vector<common::ClaimedRow>& rows) {
    std::size_t written = 0;
    end_ = End{};
    for (; written < rows.size(); ++written) {
      const RowTurn turn = pace_.turn ? pace_.turn(rows[written].text) : RowTurn::show;
      if (turn == RowTurn::hold) {
        end_.paced = true;
        break;
      }
      reader_keeps_up_ = !has_room_ || has_room_(rows[written].text);
      if (!reader_keeps_up_ && rows.size() > 1) {
        end_.held_back = true;
        break;
      }
      if (!show_(rows[written].text)) {
        end_.write_failed = true;
        break;
      }
    }
    return written;
  }

  /// How many rows the next claim takes.
  std::size_t next_claim(std::size_t left) const {
    const bool one_at_a_time = !reader_keeps_up_ || pace_.has_turn;
    return std::min(left, one_at_a_time ? std::size_t{1} : SPOOL_BATCH_ROWS);
  }

  /// False when the pace has no room for a row now: nothing is claimed.
  bool pace_has_turn() const { return !pace_.has_turn || pace_.has_turn(); }

  /// What a batch came to: true when the hand-out goes on.
  bool settle(const Result<common::HandOut>& batch, std::size_t wanted, SpoolShown& result) {
    if (!batch) return fault(batch.error());
    result.shown += batch->shown;
    if (batch->stranded > 0) {
      (void)util::write_line(stderr, "vurn: poll " + std::string(id_) + ": " +
                                         std::to_string(batch->stranded) +
                                         " spooled message(s) could not be printed nor put back; "
                                         "they are marked delivered");
      failed_ = true;
      result.output_failed = end_.write_failed;
      return false;
    }
    if (end_.write_failed) {
      result.output_failed = true;
      return false;
    }
    if (end_.paced) {
      result.held = true;
      return false;
    }
    for (const common::ClaimedRow& row : batch->deferred) {
      ++result.left_to_hooks;
      if (pace_.left_to_hooks) pace_.left_to_hooks(row.text);
    }
    // A batch that came out short found the spool empty.
    return end_.held_back || batch->shown + batch->deferred.size() >= wanted;
  }

  bool fault(const Error& e) {
    spool_fault(id_, e);
    failed_ = true;
    return false;
  }
  bool failed() const { return failed_; }

 private:
  /// How one batch's writer ended.
  struct End {
    bool write_failed = false;
    bool held_back = false;  ///< rows went back for a slow reader
    bool paced = false;      ///< the pace held the rest
  };

  std::string_view id_;
  const std::function<bool(const std::string&)>& show_;
  const std::function<bool(const std::string&)>& has_room_;
  const RowPace& pace_;
  bool reader_keeps_up_ = true;
  bool failed_ = false;
  End end_;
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
  HandOutRun run(id, show, has_room, pace);
  // One connection for the whole hand-out, each batch claimed in a
  // transaction of its own.
  auto db = common::open_spool_for_batches(id, root);
  if (!db) (void)run.fault(db.error());
  const common::RowWriter write = [&](const std::vector<common::ClaimedRow>& rows) {
    return run.write(rows);
  };
  for (bool first_batch = true; db && result.shown < limit && !util::stop_requested();
       first_batch = false) {
    if (!run.pace_has_turn()) {
      result.held = true;
      break;
    }
    const std::size_t wanted = run.next_claim(limit - result.shown);
    const auto batch = common::hand_out_rows(*db, id, root,
                                             {.include_deferred = false,
                                              .limit = wanted,
                                              .remove_history = first_batch,
                                              .defer_if = pace.too_long},
                                             write);
    if (!run.settle(batch, wanted, result)) break;
  }
  // The flag stays up while rows are handed out, so a hook may take some of
  // them meanwhile. It goes once the spool was read, and comes back when
  // rows still wait (deferred ones, ones left for later, or one a sender
  // stored after the last claim: its own flag may have gone just now).
  if (!run.failed()) {
    std::error_code ec;
    fs::remove(flag, ec);
  }
  const auto left = db ? common::pending_count(*db) : common::pending_count(id, root);
  if (run.failed() || !left || *left > 0) (void)util::touch_file(flag);
  if (db) common::end_batches(*db);
  return result;
}

}  // namespace vurn
