// The versioning step: the exact `git` children and their order, the commit
// numbering, the warning without `git`, and the real `git` in a home that
// has no git configuration.
#include "live/context_versioning.h"

#include <gtest/gtest.h>

#include <map>

#include "live/context_store.h"
#include "live/git_identity.h"
#include "live/live_home.h"
#include "store/context_paths.h"
#include "util/fs.h"
#include "util/spawn.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

/// Records every child; answers `log`, `tag -l`, and the object ids of
/// `rev-parse` (what the last commit holds) and `hash-object` (the file now)
/// from its script.
class RecordingGit : public live::GitRunner {
 public:
  bool present = true;
  std::optional<std::string> log_output = std::string{};
  std::optional<std::string> tag_output = std::string{};
  std::optional<std::string> held_output = std::string{};
  std::optional<std::string> hash_output = std::string{};
  std::vector<Args> calls;
  int probes = 0;

  bool probe() override {
    ++probes;
    return present;
  }
  void run(const Args& args) override { calls.push_back(args); }
  std::optional<std::string> capture(const Args& args) override {
    calls.push_back(args);
    if (args[0] == "log") return log_output;
    if (args[0] == "rev-parse") return held_output;
    if (args[0] == "hash-object") return hash_output;
    return tag_output;
  }
};

class Versioning : public test::LiveHome {
 protected:
  fs::path store() { return common::psyche_dir().value(); }
};

// With no .git directory the step runs `init` before anything else. Only alpha.md exists here, so
// it is the only `add`. The default empty `log` output counts zero earlier commits, which gives
// #1. The empty `tag -l` output means the tag is missing, so it is created. `git` is probed
// exactly once.
TEST_F(Versioning, AnEmptyStoreGetsInitAddsCommitAndTagInOrder) {
  RecordingGit git;
  live::commit_psyche_context_with(store(), "alpha", 1, git);
  const std::vector<Args> expected = {
      {"init"},
      {"add", "--", "alpha.md"},
      {"log", "--oneline", "--grep=^alpha g1 #[0-9][0-9]*$"},
      {"commit", "--allow-empty-message", "-m", "alpha g1 #1"},
      {"tag", "-l", "--", "alpha-gen-1"},
      {"tag", "--", "alpha-gen-1"},
  };
  EXPECT_EQ(git.calls, expected);
  EXPECT_EQ(git.probes, 1);
}

// With .git present there is no `init`. The memory-format document and the log are added after the
// context document because both files exist. The tag already exists, so no tag is created.
TEST_F(Versioning, LaterSavesCountTheirCommitsAndKeepTheTag) {
  fs::create_directories(store() / ".git");
  ASSERT_TRUE(util::write_file(store() / "alpha-memformat.xml", "m"));
  ASSERT_TRUE(util::write_file(store() / "alpha.log", "l"));
  RecordingGit git;
  // Two lines match this agent and generation, so the new commit is numbered 2 + 1 = 3.
  git.log_output = "abc1234 alpha g2 #2\ndef5678 alpha g2 #1\n";
  // Surrounding spaces and the trailing newline still count as a listed tag, so the run ends at
  // `tag -l` with no `tag` call.
  git.tag_output = "  alpha-gen-2 \n";
  live::commit_psyche_context_with(store(), "alpha", 2, git);
  const std::vector<Args> expected = {
      {"add", "--", "alpha.md"},
      {"add", "--", "alpha-memformat.xml"},
      {"add", "--", "alpha.log"},
      {"log", "--oneline", "--grep=^alpha g2 #[0-9][0-9]*$"},
      {"commit", "--allow-empty-message", "-m", "alpha g2 #3"},
      {"tag", "-l", "--", "alpha-gen-2"},
  };
  EXPECT_EQ(git.calls, expected);
}

// A `log` or `tag -l` child that cannot start is read as no earlier commits and no tag. The result
// is five children (add, log, commit, tag -l, tag), commit #1 and a new tag.
TEST_F(Versioning, ChildrenThatCannotStartGiveNumberOneAndATag) {
  fs::create_directories(store() / ".git");
  RecordingGit git;
  git.log_output = std::nullopt;
  git.tag_output = std::nullopt;
  live::commit_psyche_context_with(store(), "b", 1, git);
  ASSERT_EQ(git.calls.size(), 5u);
  EXPECT_EQ(git.calls[2], (Args{"commit", "--allow-empty-message", "-m", "b g1 #1"}));
  EXPECT_EQ(git.calls[4], (Args{"tag", "--", "b-gen-1"}));
}

// When the probe fails, no child runs at all. The warning is spooled only to a perch that is
// ready, and it comes from the id with "-psyche" appended.
TEST_F(Versioning, WithoutGitOnlyAReadySelfIsWarned) {
  EXPECT_EQ(live::GIT_MISSING_WARNING.size(), 122u);
  RecordingGit git;
  git.present = false;
  // This perch is not ready, so it gets nothing even though `git` is missing.
  add({.id = "quiet", .ready = false});
  live::commit_psyche_context_with(store(), "quiet", 1, git);
  EXPECT_TRUE(git.calls.empty());
  EXPECT_TRUE(test::spooled("quiet").empty());

  add({.id = "self"});
  live::commit_psyche_context_with(store(), "self", 1, git);
  EXPECT_TRUE(git.calls.empty());
  const auto rows = test::spooled("self");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "self-psyche");
  EXPECT_EQ(rows[0].body, live::GIT_MISSING_WARNING);
}

// An empty PATH makes the real probe fail. The plain entry point then warns the ready self and
// never creates a repository in the store.
TEST_F(Versioning, TheRealProbeSeesNoGitOnAnEmptySearchPath) {
  test::TempDir empty;
  env.set("PATH", empty.path().string());
  live::SystemGit git(store());
  EXPECT_FALSE(git.probe());
  add({.id = "s"});
  live::commit_psyche_context(store(), "s", 1);
  ASSERT_EQ(test::spooled("s").size(), 1u);
  EXPECT_EQ(test::spooled("s")[0].body, live::GIT_MISSING_WARNING);
  EXPECT_FALSE(util::exists(store() / ".git"));
}

// A removal goes ahead only after a commit whose stored object id for each present file equals the
// file's current hash. Otherwise every file stays in place.
TEST_F(Versioning, ARemovalWaitsForTheHistoryToHoldEveryFile) {
  fs::create_directories(store() / ".git");
  const auto put_files = [&] {
    ASSERT_TRUE(util::write_file(store() / "c.md", "ctx"));
    ASSERT_TRUE(util::write_file(store() / "c-memformat.xml", "m"));
  };
  // c-never.txt is never written, so it is neither checked nor listed among the removed files.
  const Args names{"c.md", "c-memformat.xml", "c-never.txt"};
  struct Case {
    const char* what;
    bool present;
    std::optional<std::string> held;
    std::optional<std::string> now;
    std::string error;
  };
  // The rows are: `git` missing, which refuses before any child runs; a held id that differs from
  // the current hash; an empty held id, meaning no commit holds the file; and both children
  // failing. Two missing outputs do not count as a match.
  const Case refusals[] = {
      {"no git", false, "1", "1",
       "git is not available, so the removed text would have no history; nothing removed"},
      {"a commit that failed", true, "old1\n", "new2\n",
       "git did not take c.md into the history; nothing removed"},
      {"no commit at all", true, "", "new2\n",
       "git did not take c.md into the history; nothing removed"},
      {"a child that cannot start", true, std::nullopt, std::nullopt,
       "git did not take c.md into the history; nothing removed"},
  };
  // The files are written again each round because a refusal must leave them untouched.
  for (const Case& c : refusals) {
    put_files();
    RecordingGit git;
    git.present = c.present;
    git.held_output = c.held;
    git.hash_output = c.now;
    const auto removed = live::remove_into_history(store(), "c", 1, names, git);
    ASSERT_FALSE(removed) << c.what;
    EXPECT_EQ(removed.error(), c.error) << c.what;
    EXPECT_TRUE(util::exists(store() / "c.md")) << c.what;
    EXPECT_TRUE(util::exists(store() / "c-memformat.xml")) << c.what;
    // Only the case without `git` runs no child; the others try the commit first and then compare
    // ids.
    if (!c.present) {
      EXPECT_TRUE(git.calls.empty()) << c.what;
    }
  }

  // Held: every file is committed first, checked, removed, and the removal
  // committed.
  put_files();
  RecordingGit git;
  // Equal held and current ids make every file count as held.
  git.held_output = git.hash_output = "0123abcd\n";
  // The scripted `log` output is the same for both commits, so each one is numbered #2.
  git.log_output = "abc1234 c g1 #1\n";
  git.tag_output = "c-gen-1\n";
  const auto removed = live::remove_into_history(store(), "c", 1, names, git);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, (std::vector<std::string>{"c.md", "c-memformat.xml"}));
  EXPECT_FALSE(util::exists(store() / "c.md"));
  EXPECT_FALSE(util::exists(store() / "c-memformat.xml"));
  // The first commit stores the current files. Then each file gets a `rev-parse` of HEAD:path and
  // a `hash-object`, in file order. After deletion, the same paths are added again to stage the
  // removal, and a second commit records it.
  const std::vector<Args> expected = {
      {"add", "--", "c.md"},
      {"add", "--", "c-memformat.xml"},
      {"log", "--oneline", "--grep=^c g1 #[0-9][0-9]*$"},
      {"commit", "--allow-empty-message", "-m", "c g1 #2"},
      {"tag", "-l", "--", "c-gen-1"},
      {"rev-parse", "--verify", "-q", "HEAD:c.md"},
      {"hash-object", "--", "c.md"},
      {"rev-parse", "--verify", "-q", "HEAD:c-memformat.xml"},
      {"hash-object", "--", "c-memformat.xml"},
      {"add", "--", "c.md"},
      {"add", "--", "c-memformat.xml"},
      {"log", "--oneline", "--grep=^c g1 #[0-9][0-9]*$"},
      {"commit", "--allow-empty-message", "-m", "c g1 #2"},
      {"tag", "-l", "--", "c-gen-1"},
  };
  EXPECT_EQ(git.calls, expected);

  // Nothing there: nothing to keep, and git is not asked.
  RecordingGit none;
  none.present = false;
  EXPECT_EQ(live::remove_into_history(store(), "c", 1, names, none), (std::vector<std::string>{}));
}

// A [user] section sets both the author and committer flags, while [author] and [committer] each
// set only their own. Section and key names match regardless of case, and a key may follow the
// header on the same line. A quoted subsection, another section, comment lines, empty values and
// keys without "=" set nothing.
TEST(GitConfigScan, FindsUserAuthorAndCommitterIdentities) {
  struct Case {
    const char* text;
    live::GitIdentity found;
  };
  const Case cases[] = {
      {"[user]\n\tname = A\n\temail = a@x\n", {true, true, true, true}},
      {"[User]\nName=A\n", {true, false, true, false}},
      {"[user] email = \"a@x\" ; c\n", {false, true, false, true}},
      {"[author]\nname = A\n[committer]\nemail = c@x\n", {true, false, false, true}},
      {"[user \"x\"]\nname = A\n[core]\nname = B\n", {}},
      {"# [user]\n[user]\n; name = A\nname =\nemail\n", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // `got` starts with every flag false; the scan only turns flags on.
    live::GitIdentity got;
    live::scan_git_config(c.text, got);
    EXPECT_EQ(got.author_name, c.found.author_name) << c.text;
    EXPECT_EQ(got.author_email, c.found.author_email) << c.text;
    EXPECT_EQ(got.committer_name, c.found.committer_name) << c.text;
    EXPECT_EQ(got.committer_email, c.found.committer_email) << c.text;
  }
}

/// The real `git` (skipped where it is not installed, as under Wine), in a
/// HOME without any git configuration and without the system's.
class RealGit : public Versioning {
 protected:
  // The test is skipped where the real probe fails. HOME and USERPROFILE point at an empty folder,
  // the XDG, global and system configuration are cut off, and the identity and repository
  // variables are unset. That way, only the versioning step can supply an identity.
  void SetUp() override {
    Versioning::SetUp();
    if (!live::SystemGit(store()).probe()) GTEST_SKIP() << "git is not installed";
    env.set("HOME", home_.path().string());
    env.set("USERPROFILE", home_.path().string());
    env.set("XDG_CONFIG_HOME", std::nullopt);
    env.set("GIT_CONFIG_GLOBAL", std::nullopt);
    env.set("GIT_CONFIG_NOSYSTEM", "1");
    for (const char* v : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME",
                          "GIT_COMMITTER_EMAIL", "EMAIL", "GIT_DIR", "GIT_WORK_TREE"})
      env.set(v, std::nullopt);
  }
  /// `git <args>` in the store; its standard output.
  std::string git(const Args& args) {
    // Runs in the store directory. A failed start is recorded as a test failure and yields empty
    // output.
    auto r = util::spawn_capture_no_inherit("git", args, {}, store());
    EXPECT_TRUE(r);
    return r ? r->stdout_bytes : std::string{};
  }
  // Writes the context document first, then commits at the generation the status file records.
  void save(const std::string& id, const std::string& text) {
    ASSERT_TRUE(util::write_file(common::context_file(id).value(), text));
    live::commit_psyche_context(store(), id, live::stored_generation(id));
  }

 private:
  test::TempDir home_;
};

// All four identity parts are missing in the bare HOME. The saves give alpha g1 #1 and #2; the
// unchanged third save makes no commit. Then comes pha g1 #1, which is not counted with alpha's
// commits because the pattern is anchored at "^". Finally the status file's generation 2 yields
// alpha g2 #1.
TEST_F(RealGit, CommitsAreNumberedPerAgentAndGenerationAndTagged) {
  EXPECT_EQ(live::missing_git_identity(store()).size(), 4u);
  save("alpha", "1\n");
  save("alpha", "2\n");
  save("alpha", "2\n");  // nothing changed: no commit, no error
  // "pha" is inside "alpha g1 #": its count must not see alpha's commits.
  save("pha", "p\n");
  ASSERT_TRUE(util::write_file(common::psyche_status_file("alpha").value(),
                               R"({"generation":2,"session_name":"s","last_started":"t"})"));
  save("alpha", "3\n");
  // Without a configured identity, each commit is made as vurn with vurn@localhost.
  EXPECT_EQ(git({"log", "--format=%s|%an|%ae|%cn|%ce"}),
            "alpha g2 #1|vurn|vurn@localhost|vurn|vurn@localhost\n"
            "pha g1 #1|vurn|vurn@localhost|vurn|vurn@localhost\n"
            "alpha g1 #2|vurn|vurn@localhost|vurn|vurn@localhost\n"
            "alpha g1 #1|vurn|vurn@localhost|vurn|vurn@localhost\n");
  EXPECT_EQ(git({"tag", "-l"}), "alpha-gen-1\nalpha-gen-2\npha-gen-1\n");
  // The generation tag stays on the first commit of that generation, three commits back, and is
  // not moved by alpha g1 #2.
  EXPECT_EQ(git({"rev-list", "-n", "1", "alpha-gen-1"}), git({"rev-list", "-n", "1", "HEAD~3"}));
  EXPECT_EQ(git({"show", "HEAD~2:alpha.md"}), "2\n");
}

// Paths and tag names follow "--", so ids starting with a dash reach `git` as names rather than
// options.
TEST_F(RealGit, AnAgentIdThatBeginsWithADashIsSavedNotReadAsAnOption) {
  save("-A", "dash\n");
  save("--all", "dashes\n");
  EXPECT_EQ(git({"log", "--format=%s"}), "--all g1 #1\n-A g1 #1\n");
  EXPECT_EQ(git({"ls-files"}), "--all.md\n-A.md\n");
  EXPECT_EQ(git({"show", "HEAD:-A.md"}), "dash\n");
}

// An identity from HOME's .gitconfig leaves nothing missing, and the commit is made with it.
TEST_F(RealGit, AConfiguredIdentityIsKept) {
  ASSERT_TRUE(util::write_file(fs::path(std::getenv("HOME")) / ".gitconfig",
                               "[user]\n\tname = Ada\n\temail = ada@example.org\n"));
  EXPECT_TRUE(live::missing_git_identity(store()).empty());
  save("alpha", "x\n");
  EXPECT_EQ(git({"log", "--format=%an <%ae>"}), "Ada <ada@example.org>\n");
}

// The clear first commits the edited document, the never-committed memory-format document and the
// log as #2. It then deletes the two documents and commits the removal as #3. So HEAD~1 holds the
// last text of each.
TEST_F(RealGit, ClearingKeepsEveryRemovedTextInTheHistory) {
  // The document changed since its last save, and the memory-format
  // document was never committed (a fork writes it without a save).
  save("gone", "saved\n");
  ASSERT_TRUE(util::write_file(common::context_file("gone").value(), "edited since\n"));
  ASSERT_TRUE(util::write_file(common::memformat_file("gone").value(), "<fmt/>\n"));
  ASSERT_TRUE(util::write_file(common::context_log_file("gone").value(), "log line\n"));
  const auto removed = live::clear_psyche_result("gone");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, (std::vector<std::string>{"gone.md", "gone-memformat.xml"}));
  EXPECT_FALSE(util::exists(common::context_file("gone").value()));
  EXPECT_FALSE(util::exists(common::memformat_file("gone").value()));
  EXPECT_EQ(git({"log", "--format=%s"}), "gone g1 #3\ngone g1 #2\ngone g1 #1\n");
  EXPECT_EQ(git({"show", "HEAD~1:gone.md"}), "edited since\n");
  EXPECT_EQ(git({"show", "HEAD~1:gone-memformat.xml"}), "<fmt/>\n");
  // The log is committed with the others but is not among the removed files, so it stays tracked.
  EXPECT_EQ(git({"ls-files"}), "gone.log\n") << "the log stays";
  EXPECT_EQ(git({"status", "--porcelain", "--", "gone.*", "gone-*"}), "?? gone.lock\n")
      << "nothing of the agent is left uncommitted but its lock";
}

// Nothing changed since the save, so the pre-removal commit is skipped. The only new commit is the
// removal, #2, and it leaves no tracked file.
TEST_F(RealGit, ClearingCommitsTheRemovalAndTheTextStaysInHistory) {
  save("gone", "keep me\n");
  const auto removed = live::clear_psyche_result("gone");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, (std::vector<std::string>{"gone.md"}));
  EXPECT_EQ(git({"log", "--format=%s"}), "gone g1 #2\ngone g1 #1\n");
  EXPECT_EQ(git({"ls-files"}), "");
  EXPECT_EQ(git({"show", "HEAD~1:gone.md"}), "keep me\n");
}

}  // namespace
}  // namespace vurn
