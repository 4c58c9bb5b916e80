// The picker spec: each kind's keys in order, the candidates' filter, sort
// and ties, the starter labels, and what a resolve finds across repositories.
#include "live/pick_spec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "live/live_home.h"
#include "store/agent_ids.h"
#include "store/id_validate.h"
#include "store/time.h"
#include "store/types.h"
#include "util/clock.h"
#include "util/fs.h"
#include "util/slashes.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using common::PerchState;
using common::PidValue;
using json = live::PickSpecJson;

// The key-order comparisons below pass only if the JSON type keeps keys in insertion order, since
// the expected lists are not sorted.
std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

const std::vector<std::string> kQuestionKeys = {"kind", "header", "question", "options",
                                                "body_addendum"};
const std::vector<std::string> kResolveKeys = {"kind", "name", "in_this_repo_history", "live",
                                               "other_repos"};
const std::vector<std::string> kResolveErrorKeys = {
    "kind", "name", "error", "in_this_repo_history", "live", "other_repos"};

class PickSpec : public test::LiveHome {
 protected:
  // The history file is written below the repository folder, which is the test's current
  // directory.
  void history(const std::vector<common::AgentEntry>& entries) {
    common::AgentIds ids;
    ids.ids = entries;
    ASSERT_TRUE(common::write_to(repo() / ".claude" / "LIVE_AGENT_IDS.json", ids));
  }
  // Gives the UTC ISO time `secs` seconds before now.
  static std::string ago(std::int64_t secs) { return common::utc_iso(util::now_secs() - secs); }
  /// A perch directory `dir` whose record names agent `name`, recorded in `cwd`.
  void perch(const std::string& dir, const std::string& name, std::optional<std::string> cwd,
             bool online) {
    const auto d = common::perch_dir(dir).value();
    fs::create_directories(d);
    auto info = common::InfoJson::make(name, "listen", 0, "", PerchState::Live, std::nullopt, cwd);
    info.pid = PidValue::text("BUSY");
    ASSERT_TRUE(common::write_info(d, info));
    if (online) {
      ASSERT_TRUE(util::touch_file(d / "ready"));
    }
  }
};

// Every byte outside [A-Za-z0-9_-] is dropped, including both bytes of the accented letter. A name
// with nothing left gives no prefix, and the result is cut to 52 characters. A 52-character prefix
// plus "-" and any starter id still fits in 64 and passes id validation.
TEST(RepoPrefix, SanitizeKeepsIdCharactersAndCapsTheLength) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"my.project", "myproject"},
      {"foo bar", "foobar"},
      {"repo(1)", "repo1"},
      {"A-b_9", "A-b_9"},
      {".", std::nullopt},
      {"...", std::nullopt},
      {"", std::nullopt},
      {"caf\xC3\xA9", "caf"},
      {std::string(60, 'a'), std::string(52, 'a')},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(live::sanitize_repo_prefix(in), out) << in;
  EXPECT_EQ(live::starter_label(std::nullopt, "bug-handler"), "bug-handler");
  EXPECT_EQ(live::starter_label("repo", "runner"), "repo-runner");
  for (const auto& s : live::STARTER_POOL) {
    const std::string label = live::starter_label(std::string(52, 'x'), s.id);
    EXPECT_LE(label.size(), 64u);
    EXPECT_TRUE(common::validate_agent_id(label)) << label;
  }
}

// With no history, the prefix comes from the current folder name "repo". The options are the first
// three starters of the pool, and the body lists the whole pool in 14 newline-separated lines.
TEST_F(PickSpec, NoHistoryOffersTheStartersOfThisRepository) {
  const json spec = live::build_pick_spec(std::nullopt);
  EXPECT_EQ(keys_of(spec), kQuestionKeys);
  EXPECT_EQ(spec["kind"], "prompt-new");
  EXPECT_EQ(spec["header"], "Agent");
  EXPECT_EQ(spec["question"],
            "No agents in this repo's history yet. Pick a starter or type your own.");
  ASSERT_EQ(spec["options"].size(), 3u);
  const char* labels[] = {"repo-bug-handler", "repo-executor", "repo-planner"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(keys_of(spec["options"][i]), (std::vector<std::string>{"label", "description"}));
    EXPECT_EQ(spec["options"][i]["label"], labels[i]);
  }
  EXPECT_EQ(spec["options"][0]["description"], "starter: bug investigation specialist");
  const std::string body = spec["body_addendum"];
  EXPECT_TRUE(
      body.starts_with("No agents in this repo's history yet. Pick a starter or type your own "
                       "short single-word ID.\n\nFull starter pool:\n- repo-bug-handler \u2014 "
                       "starter: bug investigation specialist\n"))
      << body;
  EXPECT_TRUE(
      body.ends_with("\n- repo-runner \u2014 starter: build/CI runs\n\n(Or type any other ID "
                     "\u2014 must match [A-Za-z0-9_-]{1,64}.)"))
      << body;
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 14);
}

// A single offline agent in the history is launched directly. Once it is online it is filtered
// out, which leaves no candidates and falls back to the starters.
TEST_F(PickSpec, OneOfflineAgentIsLaunchedAndAnOnlineOneIsNotOffered) {
  history({{"solo", ago(60)}});
  const json one = live::build_pick_spec(std::nullopt);
  EXPECT_EQ(one.dump(), R"({"kind":"auto","id":"solo"})");
  perch("solo", "solo", std::nullopt, true);
  EXPECT_EQ(live::build_pick_spec(std::nullopt)["kind"], "prompt-new");
}

// The online agent is dropped. The rest sort newest first, with equal times ordered by id (alpha
// before zeta) and an unreadable time last. Only the first three become options, but the body
// lists all six.
TEST_F(PickSpec, SeveralAgentsAreOfferedNewestFirstWithTiesById) {
  history({{"three-hours", ago(3 * 3600)},
           {"two-days", ago(2 * 86400)},
           {"five-min", ago(5 * 60)},
           {"zeta", "2020-01-01T00:00:00Z"},
           {"undated", "not-a-time"},
           {"alpha", "2020-01-01T00:00:00Z"},
           {"busy", ago(1)}});
  perch("busy", "busy", std::nullopt, true);
  const json spec = live::build_pick_spec(std::nullopt);
  EXPECT_EQ(keys_of(spec), kQuestionKeys);
  EXPECT_EQ(spec["kind"], "pick");
  EXPECT_EQ(spec["question"], "Which agent to launch?");
  ASSERT_EQ(spec["options"].size(), 3u);
  EXPECT_EQ(spec["options"][0]["label"], "five-min");
  EXPECT_EQ(spec["options"][1]["label"], "three-hours");
  EXPECT_EQ(spec["options"][2]["label"], "two-days");
  for (const auto& o : spec["options"])
    EXPECT_TRUE(o["description"].get<std::string>().ends_with(" ago")) << o.dump();
  const std::string body = spec["body_addendum"];
  const std::string order[] = {"- five-min \u2014 ", "- three-hours \u2014 ", "- two-days \u2014 ",
                               "- alpha \u2014 ",    "- zeta \u2014 ",        "- undated \u2014 "};
  std::size_t at = 0;
  for (const std::string& line : order) {
    const auto found = body.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " in\n" << body;
    at = found;
  }
  EXPECT_TRUE(body.starts_with("All known agents in this repo:\n- five-min"));
  EXPECT_TRUE(body.ends_with("\n\n(Or type a different name as 'Other'.)"));
  EXPECT_EQ(body.find("busy"), std::string::npos);
}

// An invalid name yields the error keys with false flags and an empty list, and the empty name is
// invalid too.
TEST_F(PickSpec, AnInvalidNameIsReportedAndNothingElseIsRead) {
  const json spec = live::build_pick_spec("../etc/passwd");
  EXPECT_EQ(keys_of(spec), kResolveErrorKeys);
  EXPECT_EQ(spec["error"],
            "invalid id: invalid agent_id '../etc/passwd': must match [A-Za-z0-9_-]{1,64}");
  EXPECT_EQ(spec["in_this_repo_history"], false);
  EXPECT_EQ(spec["live"], false);
  EXPECT_EQ(spec["other_repos"], json::array());
  EXPECT_EQ(live::build_pick_spec("")["error"],
            "invalid id: invalid agent_id '': must match [A-Za-z0-9_-]{1,64}");
}

// Resolve reports whether the name is in this repository's history, and marks it live if any perch
// naming it is online. The other repositories are named by the last folder of each recorded cwd
// outside this repository, each named once.
TEST_F(PickSpec, ResolveFindsTheNameHereAndInOtherRepositories) {
  history({{"known", ago(10)}, {"mixed", ago(10)}});
  test::TempDir elsewhere;
  const fs::path other = elsewhere.path() / "other-repo";
  fs::create_directories(other);
  const std::string here = util::to_forward_slashes(repo());
  const std::string there = util::to_forward_slashes(other);

  // In the history, no perch.
  EXPECT_EQ(
      live::build_pick_spec("known").dump(),
      R"({"kind":"resolve","name":"known","in_this_repo_history":true,"live":false,"other_repos":[]})");

  // Online here: live, no other repository.
  perch("here", "local", here, true);
  // Resolving a name directly gives the same shape as build_pick_spec called with that name.
  const json local = live::build_resolve_spec("local");
  EXPECT_EQ(keys_of(local), kResolveKeys);
  EXPECT_EQ(local["live"], true);
  EXPECT_EQ(local["other_repos"], json::array());

  // Recorded elsewhere: named once however many perches, live only when online.
  perch("away-1", "away", there, false);
  EXPECT_EQ(live::build_resolve_spec("away")["live"], false);
  EXPECT_EQ(live::build_resolve_spec("away")["other_repos"], json::array({"other-repo"}));
  perch("away-2", "away", there, true);
  const json away = live::build_resolve_spec("away");
  EXPECT_EQ(away["in_this_repo_history"], false);
  EXPECT_EQ(away["live"], true);
  EXPECT_EQ(away["other_repos"], json::array({"other-repo"}));

  // No recorded folder: "<unknown>" once for a name outside the history,
  // nothing for one in it.
  perch("u1", "nowhere", std::nullopt, false);
  perch("u2", "nowhere", std::nullopt, true);
  const json nowhere = live::build_resolve_spec("nowhere");
  EXPECT_EQ(nowhere["other_repos"], json::array({"<unknown>"}));
  EXPECT_EQ(nowhere["live"], true);
  perch("m1", "mixed", std::nullopt, true);
  EXPECT_EQ(live::build_resolve_spec("mixed")["other_repos"], json::array());
  EXPECT_EQ(live::build_resolve_spec("mixed")["live"], true);

  // A worker perch naming the agent is ignored.
  perch("ghost-w3", "ghost", there, true);
  EXPECT_EQ(
      live::build_resolve_spec("ghost").dump(),
      R"({"kind":"resolve","name":"ghost","in_this_repo_history":false,"live":false,"other_repos":[]})");
}

TEST_F(PickSpec, TheCommandPrintsOneJsonLineForEveryKind) {
  struct Case {
    std::function<void()> arrange;
    std::vector<std::string> args;
    std::string kind;
    std::vector<std::string> keys;
  };
  // Each arrange rewrites the history, and the cases run in order in one home. The resolve cases
  // therefore see the history written by the case before them. A name with a space still exits 0,
  // with the error keys.
  const Case cases[] = {
      {[] {}, {"live", "pick-spec"}, "prompt-new", kQuestionKeys},
      {[&] { history({{"one", ago(5)}}); }, {"live", "pick-spec"}, "auto", {"kind", "id"}},
      {[&] { history({{"one", ago(5)}, {"two", ago(50)}}); },
       {"live", "pick-spec"},
       "pick",
       kQuestionKeys},
      {[] {}, {"live", "pick-spec", "--resolve", "two"}, "resolve", kResolveKeys},
      {[] {}, {"live", "pick-spec", "--resolve", "a b"}, "resolve", kResolveErrorKeys},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    c.arrange();
    const auto r = vurn(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(r.out.ends_with("\n"));
    // The only newline is the last character, so the output is a single line.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    // Parsing without exceptions marks invalid input as discarded.
    const json parsed = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << r.out;
    EXPECT_EQ(parsed["kind"], c.kind);
    EXPECT_EQ(keys_of(parsed), c.keys);
  }
}

}  // namespace
}  // namespace vurn
