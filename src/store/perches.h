#pragma once
/// Which perches exist, which are in service, which can belong to a Claude
/// Code session, and the soft stop that takes a perch out of service.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/types.h"

namespace vurn::common {

/// A perch and its record.
using PerchEntry = std::pair<std::string, InfoJson>;

/// The liveness rules of a perch. All need its `ready` file; they differ in
/// what the record must hold, because they answer different questions.

/// Is the perch's listener in service: its `ready` file and a record whose
/// pid is a text (a listener that has just let go) or the id of a live
/// process. A missing or unreadable record is offline. For listings and the
/// agent picker. False for an id that cannot name a perch directory.
bool is_perch_online(std::string_view id);

/// Is the perch's owner still there to be talked to live: its `ready` file
/// and either no numeric pid in its record (none, unreadable, or a text pid),
/// a live recorded process, or a live recorded parent process (the owning
/// session outlives its listener). For the commune, which otherwise spools.
/// False for an id that cannot name a perch directory.
bool perch_alive(std::string_view id);

/// The perch has an `info.json` (running or not). False for an id that
/// cannot name a perch directory.
bool perch_exists(std::string_view id);

/// Every perch directory whose record parses, named by its directory, in
/// listing order; no `ready` or state filter.
std::vector<PerchEntry> enumerate_perches();

/// True for ids whose last "-w" starts after the first character and is
/// followed by one or more ASCII digits and nothing else ("foo-w12").
bool is_worker_perch(std::string_view id);

/// The record of a perch directory when it qualifies as a session's own
/// perch: its `ready` file exists, its record parses, its `vurn_id` can name a
/// perch directory and its state is none of psyche, spine and touch.
std::optional<InfoJson> self_perch_record(const std::filesystem::path& perch_dir);

/// Every perch directory that `self_perch_record` accepts, named by the
/// record's `vurn_id`, in listing order. Nothing when the vurnery directory
/// cannot be listed.
std::optional<std::vector<PerchEntry>> list_self_perches();

/// One perch directory as a walk over the vurnery directory found it.
struct ListedPerch {
  std::filesystem::path dir;
  /// The directory name, when it is valid Unicode and can name a perch.
  std::optional<std::string> name;
  /// Its record, when it reads and parses.
  std::optional<InfoJson> info;
  /// Its `ready` file exists (looked for only beside a record).
  bool ready = false;
};

/// The perch directories of one walk, each record read once, for a run that
/// asks several questions of them (the session-start hook, `list`).
struct PerchListing {
  /// False when the vurnery directory could not be listed.
  bool listed = false;
  std::vector<ListedPerch> perches;

  /// What `enumerate_perches` gives.
  std::vector<PerchEntry> enumerated() const;
  /// What `list_self_perches` gives.
  std::optional<std::vector<PerchEntry>> self_perches() const;
  /// Reads the record of perch `id` again (after this run changed it).
  void reread(std::string_view id);
};

/// Walks the vurnery directory once, in listing order.
PerchListing list_perches();

/// `is_perch_online` from what a listing holds.
bool is_online(const ListedPerch& perch);

/// Takes a perch out of service: removes `ready`, `poison`, `.idle-ready`,
/// `.has-messages` and the "*.msg" files of `inbox`, ignoring every error.
/// The record and every other file stay. `id` is not used.
void soft_stop_perch(const std::filesystem::path& perch_dir, std::string_view id);

}  // namespace vurn::common
