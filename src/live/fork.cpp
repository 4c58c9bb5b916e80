/*
 * Copies a live agent's stored context document, and its memory-format document when the source
 * has one, to a new id, so the new agent starts from that context. fork_files runs every check
 * first: both ids valid, the ids different, no perch record for the new id, no derived-perch
 * conflict, a source context present. Only then does it take the new id's context lock and copy.
 * Each failure is a message led by a code, and the first failing check wins. A failed
 * memory-format copy is written to standard error and reported as not copied; it never fails the
 * fork.
 */
#include "live/fork.h"

#include <cstdio>

#include <fmt/format.h>

#include "live/context_store.h"
#include "live/derived_ids.h"
#include "store/context_paths.h"
#include "store/id_validate.h"
#include "store/read_caps.h"
#include "store/vurnery.h"
#include "util/fs.h"
#include "util/path.h"

namespace vurn::live {
namespace {

namespace fs = std::filesystem;

// The whole file at `from` replaces the one at `to` (a reader of `to` sees
// the old or the new text); the error is the system's text.
std::expected<void, std::string> copy_document(const fs::path& from, const fs::path& to) {
  // The read is bounded by the context document cap, and a read error ends the copy before
  // anything at `to` is touched.
  const auto bytes = util::read_file(from, common::CONTEXT_DOCUMENT_CAP);
  if (!bytes) return std::unexpected(bytes.error().message());
  if (auto w = util::atomic_write_string(to, *bytes); !w)
    return std::unexpected(w.error().message());
  return {};
}

}  // namespace

std::expected<bool, std::string> fork_files(std::string_view src, std::string_view new_id) {
  if (auto ok = common::validate_agent_id(src); !ok)
    return std::unexpected(fmt::format("INVALID_SRC:{} ({})", src, ok.error().display()));
  if (auto ok = common::validate_agent_id(new_id); !ok)
    return std::unexpected(fmt::format("INVALID_NEW_ID:{} ({})", new_id, ok.error().display()));
  if (src == new_id)
    return std::unexpected(fmt::format("INVALID_FORK:{} src and new_id must differ", src));
  // Resolving the record path can itself fail, and its message is returned unchanged; an existing
  // record means the new id already has a perch.
  const auto record = common::info_file(new_id);
  if (!record) return std::unexpected(record.error().message);
  if (util::exists(*record))
    return std::unexpected(
        fmt::format("COLLISION:{} already has a perch (use a different new_id)", new_id));
  // Without a record the new id can still collide: it may be another agent's derived perch, or its
  // own Psyche perch may be held by another role.
  if (const auto taken = live_agent_id_conflict(new_id))
    return std::unexpected(
        fmt::format("COLLISION:{} cannot start: {} (use a different new_id)", new_id, *taken));
  // All four paths are resolved before any result is looked at, so the error returned follows this
  // order: source context, new context, source memory-format, new memory-format.
  const auto from_found = common::context_file(src);
  const auto to_found = common::context_file(new_id);
  const auto mem_from = common::memformat_file(src);
  const auto mem_to = common::memformat_file(new_id);
  if (!from_found) return std::unexpected(from_found.error().message);
  if (!to_found) return std::unexpected(to_found.error().message);
  if (!mem_from) return std::unexpected(mem_from.error().message);
  if (!mem_to) return std::unexpected(mem_to.error().message);
  const fs::path& from = *from_found;
  // Only the context document is required; a missing memory-format document just skips the second
  // copy below.
  if (!util::exists(from))
    return std::unexpected(
        fmt::format("NO_CONTEXT:{} (no {} in psyches/tracked/ \u2014 nothing to fork)", src,
                    common::context_name(src)));

  // The lock is taken only after every check has passed, and both copies run while it is held.
  auto lock = lock_context_of(new_id);
  if (!lock) return std::unexpected(lock.error());
  const fs::path& to = *to_found;
  if (auto c = copy_document(from, to); !c)
    return std::unexpected(fmt::format("COPY_FAILED:{} -> {} ({})", util::to_utf8(from),
                                       util::to_utf8(to), c.error()));
  if (util::exists(*mem_from)) {
    // The context is already in place here, so the fork still succeeds; returning false keeps
    // `fork_line` from naming a memory-format document that was not copied.
    if (auto c = copy_document(*mem_from, *mem_to); !c) {
      const std::string line =
          fmt::format("[fork] memformat copy failed (non-fatal): {}\n", c.error());
      (void)util::write_stream(stderr, line);
      return false;
    }
    return true;
  }
  return false;
}

std::expected<void, std::string> fork_files_only(std::string_view src, std::string_view new_id) {
  // The only difference from `fork_files` is that the copied-or-not flag is dropped.
  if (auto r = fork_files(src, new_id); !r) return std::unexpected(r.error());
  return {};
}

std::string fork_line(std::string_view src, std::string_view new_id, bool memformat_copied) {
  // Names are built from the new id. With `memformat_copied` set, the line reads "Forked a to b
  // (copied <b's context name> and <b's memory-format name>); starting b".
  std::string copied = common::context_name(new_id);
  if (memformat_copied) copied += " and " + common::memformat_name(new_id);
  return fmt::format("Forked {} to {} (copied {}); starting {}", src, new_id, copied, new_id);
}

}  // namespace vurn::live
