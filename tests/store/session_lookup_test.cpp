/*
 * Tests the lookup that maps a session id to a perch under the vurnery directory, in three ways:
 * by a perch record's session_id, by the parent pid recorded in it, and through a JSON cache file
 * beside the perches. The fixture lays out perch directories, each with a record and a "ready"
 * marker. Lookups that depend on the process tree run in a helper child program, which sends its
 * answer back through a file. The cache tests check four things: a cached entry is rechecked
 * against its record before it is used; a miss is stored as a timestamp; that timestamp holds back
 * only the hook lookup; and it does so only for a few seconds. Other tests check that patching a
 * record's session id keeps its other fields and rewrites the record in compact form.
 */
#include "store/session_lookup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "store/perches.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "support/child_process.h"
#include "support/test_env.h"
#include "util/clock.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process_tree.h"

namespace vurn::common {
namespace {

// Fixture on TempHomeTest; every helper resolves its paths through vurnery_dir() and
// session_cache_path(), so each test sees only the files it lays out itself.
class SessionLookup : public test::TempHomeTest {
 protected:
  // A perch directory `dir` in service holding a record for `id`.
  fs::path lay(std::string_view dir, std::string_view id, std::string_view session,
               std::optional<std::uint32_t> parent_pid = std::nullopt,
               PerchState state = PerchState::Live) {
    // The directory name and the record's vurn_id are separate arguments, so a test can make them
    // disagree, as "alias" does later with the id "not-alias".
    const fs::path d = vurnery_dir().value() / util::u8path(dir);
    fs::create_directories(d);
    // parent_pid is the value the by-parent lookup compares against the process tree; the pid 1
    // and the "listen" mode are fixed filler.
    InfoJson info = InfoJson::make(id, "listen", 1, session, state, parent_pid, std::nullopt);
    EXPECT_TRUE(write_info(d, info));
    // A perch whose ready marker is missing is passed over by the by-parent lookup, as the
    // "notready" case shows.
    EXPECT_TRUE(util::touch_file(d / "ready"));
    return d;
  }

  std::string session_of(std::string_view dir) {
    const auto info = read_info(vurnery_dir().value() / util::u8path(dir));
    // A readable placeholder, so that a missing or unparsable record fails the comparison instead
    // of throwing.
    return info ? info->session_id : "<no record>";
  }

  void write_cache(std::string_view text) {
    // Writes raw text over the cache, so tests can plant entries of any kind, malformed JSON or an
    // empty file.
    ASSERT_TRUE(util::write_file(session_cache_path().value(), text));
  }

  // Runs one lookup in a child of this process, where the process tree walk
  // has a real parent to find (the test process itself may have none, as
  // the first process of a Windows tree started from elsewhere).
  std::string in_child(std::vector<std::string> args) {
    const fs::path out = home() / "lookup.out";
    std::error_code ec;
    // The answer from an earlier child is removed first; a child that writes nothing then reads as
    // "<no answer>" rather than as a stale result.
    fs::remove(out, ec);
    // The output path is always the child's first argument, ahead of the lookup mode and its
    // operands.
    args.insert(args.begin(), util::to_utf8(out));
    // A nonzero exit is reported here, but the answer file is still read.
    EXPECT_EQ(test::run_child(test::bin_path("perch_lookup"), args), 0);
    return util::read_file(out).value_or("<no answer>");
  }

  // What get_parent_pid() gives in every child of this process.
  std::uint32_t child_parent() {
    // Every child of this process shares this parent, so its pid is the value a perch must record
    // to be matched by parent.
    const std::string text = in_child({"parent"});
    EXPECT_NE(text, "none");
    // std::stoul throws on text that is no number, which fails the test.
    return static_cast<std::uint32_t>(std::stoul(text));
  }
};

TEST_F(SessionLookup, ByParentPidTakesTheSelfPerchOfThisSessionsProcess) {
  const std::uint32_t parent = child_parent();
  // With no perch laid out, the by-parent lookup must answer "none".
  EXPECT_EQ(in_child({"by-parent"}), "none");
  // parent + 1 is some pid other than the child's parent, so "first" must not match.
  lay("first", "first", "s1", parent + 1);
  lay("second", "second", "s2", parent);
  lay("notready", "notready", "s3", parent);
  // With its marker gone, "notready" is skipped even though its parent_pid matches, which leaves
  // "second" as the only answer.
  fs::remove(vurnery_dir().value() / "notready" / "ready");
  EXPECT_EQ(in_child({"by-parent"}), "second");
}

TEST_F(SessionLookup, ByParentPidNeverGivesCompanionsOrStoppedPerches) {
  const std::uint32_t parent = child_parent();
  lay("psy", "psy", "s", parent, PerchState::Psyche);
  lay("spn", "spn", "s", parent, PerchState::Spine);
  lay("tch", "tch", "s", parent, PerchState::Touch);
  const fs::path stopped = lay("stopped", "stopped", "s", parent);
  // The soft stop marks the perch stopped while its record stays readable, so only the state check
  // can exclude it.
  soft_stop_perch(stopped, "stopped");
  EXPECT_EQ(in_child({"by-parent"}), "none");
  // The by-session lookup falls back to the process tree for an unknown session, and it too must
  // pass over these perches.
  EXPECT_EQ(in_child({"by-session", "new"}), "none");
  // The failed fallback must not have rewritten any session id.
  EXPECT_EQ(session_of("psy"), "s");
  EXPECT_EQ(session_of("stopped"), "s");
}

TEST_F(SessionLookup, BySessionPrefersTheRecordedSessionId) {
  const std::uint32_t parent = child_parent();
  lay("mine", "mine", "sid-1");
  lay("by-parent", "by-parent", "other", parent);
  // An exact session_id match wins over the perch that matches only by parent pid.
  EXPECT_EQ(in_child({"by-session", "sid-1"}), "mine");
  // A direct hit leaves the other perch's record untouched.
  EXPECT_EQ(session_of("by-parent"), "other");
  // An unknown session falls back to the process tree, which finds "by-parent".
  EXPECT_EQ(in_child({"by-session", "nobody"}), "by-parent");
}

TEST_F(SessionLookup, BySessionFallsBackToTheProcessTreeAndCorrectsTheRecord) {
  const std::uint32_t parent = child_parent();
  const fs::path d = lay("alpha", "alpha", "old-session", parent);
  // Fields the correction must carry through.
  auto info = read_info(d).value();
  info.parent_id = "p";
  info.agent_id = "a";
  info.cwd = "/repo";
  // A text pid checks that the patch rewrites the record without turning non-numeric values into
  // numbers.
  info.pid = PidValue::text("BUSY");
  ASSERT_TRUE(write_info(d, info));

  // The session id is unknown, so the process tree finds "alpha", and the lookup patches its
  // record with the new session id.
  EXPECT_EQ(in_child({"by-session", "new-session"}), "alpha");
  auto patched = read_info(d).value();
  EXPECT_EQ(patched.session_id, "new-session");
  // Restoring the old session id on the copy must give back exactly the record written before, so
  // the patch changed one field only.
  patched.session_id = info.session_id;
  EXPECT_EQ(patched, info);
  // Now found by its session id, even once the process tree no longer says so.
  info.session_id = "new-session";
  // parent + 1 breaks the process-tree match, so only the stored session id can still find the
  // perch.
  info.parent_pid = parent + 1;
  ASSERT_TRUE(write_info(d, info));
  EXPECT_EQ(in_child({"by-session", "new-session"}), "alpha");
  // A session id that no record holds, with no tree match, gives nothing.
  EXPECT_EQ(in_child({"by-session", "third"}), "none");
}

TEST_F(SessionLookup, ACachedAnswerIsNeverStale) {
  // Each case changes the cached perch after its answer has been cached, and the next lookup must
  // not return the stale "cached".
  struct Case {
    const char* name;
    void (*change)(const fs::path& perch);
  } cases[] = {
      {"directory removed", [](const fs::path& p) { fs::remove_all(p); }},
      {"soft-stopped", [](const fs::path& p) { soft_stop_perch(p, "x"); }},
      {"session id changed",
       [](const fs::path& p) {
         auto info = read_info(p).value();
         info.session_id = "someone-else";
         ASSERT_TRUE(write_info(p, info));
       }},
      {"became a psyche perch",
       [](const fs::path& p) {
         auto info = read_info(p).value();
         info.state = PerchState::Psyche;
         ASSERT_TRUE(write_info(p, info));
       }},
      {"record renamed to another id",
       [](const fs::path& p) {
         auto info = read_info(p).value();
         info.vurn_id = "elsewhere";
         ASSERT_TRUE(write_info(p, info));
       }},
      {"record half written",
       [](const fs::path& p) {
         // A record cut short stays invalid JSON, so the perch can no longer be read.
         ASSERT_TRUE(util::write_file(p / "info.json", R"({"vurn_id":"c)"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty cache and a fresh perch, so one case's changes cannot carry
    // into the next.
    clear_session_cache();
    std::error_code ec;
    // The error_code overload keeps a missing directory from throwing, whether on the first pass
    // or after the case that removed it.
    fs::remove_all(vurnery_dir().value() / "cached", ec);
    const fs::path d = lay("cached", "cached", "sid");
    // This first hit is what puts the entry into the cache file.
    ASSERT_EQ(find_perch_by_session("sid"), "cached");
    ASSERT_TRUE(fs::exists(session_cache_path().value()));
    c.change(d);
    const auto again = find_perch_by_session("sid");
    EXPECT_NE(again, "cached");
    // Only the rename case may still find something: the directory "cached" now holds a record
    // with id "elsewhere" for "sid", and lookups give the record's id, not the directory name.
    if (again) {
      EXPECT_EQ(*again, "elsewhere");
    }
  }
}

// The hooks' lookup: a session found to have no perch is not looked for
// again for a few seconds, and only that session's answer is held back.
TEST_F(SessionLookup, AMissIsRememberedForAFewSecondsForThatSessionOnly) {
  // A perch for another session exists, so the miss for "sid" happens while other sessions are
  // still found.
  lay("other", "other", "other-sid");
  ASSERT_EQ(find_perch_by_session_or_recent_miss("sid"), std::nullopt);
  // Reparses the cache on every call, so each read sees the latest write.
  const auto cache = [&] {
    return nlohmann::json::parse(util::read_file(session_cache_path().value()).value());
  };
  // A miss is stored as integer seconds under the session id.
  ASSERT_TRUE(cache()["sid"].is_number_integer()) << cache().dump();
  const std::int64_t stamp = cache()["sid"].get<std::int64_t>();
  // The stamp must be near the current time; 60 seconds of slack allows for a slow run.
  EXPECT_LE(std::abs(stamp - util::now_secs()), 60);

  // The session gets its perch: the hook sees it once the miss is old.
  lay("mine", "mine", "sid");
  const auto held = find_perch_by_session_or_recent_miss("sid");
  // A fresh miss hides the new perch; the check is made only while fewer than 5 seconds have
  // passed since the stamp, so a slow run cannot fail it.
  if (util::now_secs() - stamp < 5) {
    EXPECT_EQ(held, std::nullopt);
  }
  // A miss for "sid" does not hold back another session's answer.
  EXPECT_EQ(find_perch_by_session_or_recent_miss("other-sid"), "other");
  // find_perch_by_session ignores misses entirely.
  EXPECT_EQ(find_perch_by_session("sid"), "mine") << "a miss holds back only the hooks";

  const std::int64_t now = util::now_secs();
  // Each case plants a cache and expects a lookup of "sid": a miss 10 seconds old, a stamp an hour
  // in the future, a miss for another key, or a value that is no integer must not hold back
  // "mine"; only a miss stamped now gives nothing.
  struct Case {
    const char* name;
    std::string cache;
    std::optional<std::string> want;
  } cases[] = {
      {"old miss", fmt::format(R"({{"sid":{}}})", now - 10), "mine"},
      {"miss from a clock set back", fmt::format(R"({{"sid":{}}})", now + 3600), "mine"},
      {"a miss of another session", fmt::format(R"({{"x":{}}})", now), "mine"},
      {"a miss that is no number", R"({"sid":true})", "mine"},
      {"a fresh miss", fmt::format(R"({{"sid":{}}})", now), std::nullopt},
  };
  for (const auto& c : cases) {
    write_cache(c.cache);
    const auto got = find_perch_by_session_or_recent_miss("sid");
    // Once 5 seconds have passed, the "fresh" miss is no longer fresh, so its expectation is
    // skipped.
    if (!c.want && util::now_secs() - now >= 5) continue;  // no longer fresh
    EXPECT_EQ(got, c.want) << c.name;
    if (c.want) {
      // A found answer replaces the miss with the perch id.
      EXPECT_EQ(cache()["sid"], *c.want) << c.name;
    }
  }
}

TEST_F(SessionLookup, ForgettingTheMissesKeepsTheFoundPerches) {
  lay("one", "one", "sid-one");
  lay("mine", "mine", "sid");
  const std::int64_t now = util::now_secs();
  // Two integer entries (misses), one perch id, and one boolean that is neither.
  write_cache(fmt::format(R"({{"a":{},"sid-one":"one","sid":{},"b":true}})", now, now));
  forget_session_misses();
  // Only the integer entries are dropped; the string and the boolean stay, in their original
  // order.
  EXPECT_EQ(util::read_file(session_cache_path().value()).value(), R"({"sid-one":"one","b":true})");
  // With the miss forgotten, the hook lookup finds the perch at once.
  EXPECT_EQ(find_perch_by_session_or_recent_miss("sid"), "mine");
  // Nothing to forget: the cache is left alone, and none is made where there was none.
  const auto path = session_cache_path().value();
  // The file's modification time shows whether a second pass rewrote it.
  const auto stamp = fs::last_write_time(path);
  forget_session_misses();
  EXPECT_EQ(fs::last_write_time(path), stamp);
  clear_session_cache();
  // With no cache file, forgetting misses must not create one.
  forget_session_misses();
  EXPECT_FALSE(util::exists(path));
}

TEST_F(SessionLookup, TheCacheAnswersWhenItsEntryHolds) {
  // Both records name the session; the listing would give either one, the
  // cache decides.
  lay("one", "one", "sid");
  lay("two", "two", "sid");
  // Whichever record the listing would give, the cached entry decides while its perch still
  // matches.
  write_cache(R"({"sid":"one"})");
  EXPECT_EQ(find_perch_by_session("sid"), "one");
  write_cache(R"({"sid":"two"})");
  EXPECT_EQ(find_perch_by_session("sid"), "two");
}

TEST_F(SessionLookup, TheCacheCannotPointOutsideTheSelfPerches) {
  // Ids that name no perch directory, and a directory whose record carries
  // another id, are passed over for the listing's answer.
  lay("real", "real", "sid");
  lay("alias", "not-alias", "other");
  // The home directory is made to look like a perch whose record id is "..", so a cache entry that
  // climbs out of vurnery would land on a valid-looking record.
  ASSERT_TRUE(util::touch_file(home() / "ready"));
  ASSERT_TRUE(write_info(home(), InfoJson::make("..", "listen", 1, "sid", PerchState::Live,
                                                std::nullopt, std::nullopt)));
  // Entries to reject: ids that are not single path components, a directory whose record carries
  // another id, a non-string value, a duplicated key, invalid JSON, an empty file and a
  // non-object. Each must fall through to the listing's answer, "real".
  for (const char* cache :
       {R"({"sid":".."})", R"({"sid":"../vurnery/real/.."})", R"({"sid":"alias"})", R"({"sid":7})",
        R"({"sid":"real","sid":".."})", "{not json", "", "[]"}) {
    write_cache(cache);
    EXPECT_EQ(find_perch_by_session("sid"), "real") << cache;
  }
  write_cache(R"({"other":"alias"})");
  // The listing answers with the record's id, "not-alias", not with the directory name.
  EXPECT_EQ(find_perch_by_session("other"), "not-alias");
}

TEST_F(SessionLookup, ClearingTheCacheIsSilentWhenThereIsNone) {
  // The cache is the file ".session-cache" inside the vurnery directory.
  EXPECT_EQ(session_cache_path().value(), vurnery_dir().value() / ".session-cache");
  // With no file to clear, this call must not fail.
  clear_session_cache();
  lay("a", "a", "sid");
  // A hit is what creates the cache file here.
  ASSERT_EQ(find_perch_by_session("sid"), "a");
  ASSERT_TRUE(fs::exists(session_cache_path().value()));
  clear_session_cache();
  EXPECT_FALSE(fs::exists(session_cache_path().value()));
  clear_session_cache();
}

TEST_F(SessionLookup, TheCacheStaysSmallWithManySessions) {
  for (int i = 0; i < 100; ++i) {
    const std::string id = "p" + std::to_string(i);
    lay(id, id, "s" + std::to_string(i));
    ASSERT_EQ(find_perch_by_session("s" + std::to_string(i)), id);
  }
  // After 100 distinct hits, the file stays under 2000 bytes.
  EXPECT_LT(util::read_file(session_cache_path().value()).value().size(), 2000u);
  // The newest and the oldest sessions are both still answered correctly afterward.
  EXPECT_EQ(find_perch_by_session("s99"), "p99");
  EXPECT_EQ(find_perch_by_session("s0"), "p0");
}

TEST_F(SessionLookup, PatchNeverCreatesOrRepairsARecord) {
  const fs::path empty = vurnery_dir().value() / "empty";
  fs::create_directories(empty);
  // One directory has no record and the other directory does not exist; neither call may create
  // anything.
  patch_session_id("empty", "sid");
  patch_session_id("absent", "sid");
  EXPECT_FALSE(fs::exists(empty / "info.json"));
  EXPECT_FALSE(fs::exists(vurnery_dir().value() / "absent"));

  const fs::path bad = vurnery_dir().value() / "bad";
  fs::create_directories(bad);
  const std::string junk =
      R"({"vurn_id":"bad","started":"s","mode":"m","pid":-1,"session_id":"x","state":"live"})";
  ASSERT_TRUE(util::write_file(bad / "info.json", junk));
  patch_session_id("bad", "sid");
  EXPECT_EQ(util::read_file(bad / "info.json").value(), junk);

  // An id that is no single path component is refused before any path.
  ASSERT_TRUE(write_info(home(), InfoJson::make("..", "listen", 1, "old", PerchState::Live,
                                                std::nullopt, std::nullopt)));
  // ".." is refused as an id, so the record in home(), one level above vurnery, keeps "old".
  patch_session_id("..", "sid");
  EXPECT_EQ(read_info(home()).value().session_id, "old");
}

TEST_F(SessionLookup, PatchRewritesInCompactForm) {
  const fs::path d = vurnery_dir().value() / "pretty";
  fs::create_directories(d);
  ASSERT_TRUE(util::write_file(d / "info.json", R"({
    "state": "listener", "vurn_id": "pretty", "started": "t", "mode": "listen",
    "pid": 12, "session_id": "old", "parent_pid": null, "unknown": 1
  })"));
  // The record is parsed and written back out whole.
  patch_session_id("pretty", "new");
  // The output is compact and in field order; the unknown key is dropped, the null parent_pid is
  // left out, and the "listener" state survives.
  EXPECT_EQ(util::read_file(d / "info.json").value(),
            R"({"vurn_id":"pretty","started":"t","mode":"listen","pid":12,)"
            R"("session_id":"new","state":"listener"})");
}

}  // namespace
}  // namespace vurn::common
