// Echo-commune against the real Claude Code CLI (the pinned release, Linux
// only) and the scripted model server: the excerpt of a multi-megabyte
// transcript the CLI wrote itself, and the CLI as the summariser whose brief
// reaches the Psyche's and the Self's streams.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "echo/echo_commune.h"
#include "echo/excerpt.h"
#include "live/live_home.h"
#include "msg/registry.h"
#include "store/agent_ids.h"
#include "store/claude_folders.h"
#include "store/commune_cursor.h"
#include "store/vurnery.h"
#include "support/claude_bench.h"
#include "support/eventually.h"
#include "support/model_server.h"
#include "support/streaming_child.h"
#include "support/text_match.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process_tree.h"
#include "util/slashes.h"
#include "util/subprocess.h"
#include "util/uuid.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test::ClaudeBench;
using test::ClaudeRun;
using test::ModelReply;
using test::ModelServer;

// Fixture for one real CLI session against the scripted model server: SetUp points VORQ_HOME and
// CLAUDE_CONFIG_DIR at the bench, gives VURN_SESSION_ID no value, routes the bench to the server,
// makes the work folder and draws a fresh session id, which turn() first creates and then resumes.
class RealClaudeEcho : public test::RealClaudeTest {
 protected:
  void SetUp() override {
    RealClaudeTest::SetUp();
    // RealClaudeTest::SetUp may skip or fail the test, and nothing below should run then.
    if (IsSkipped() || HasFatalFailure()) return;
    env_.set("VORQ_HOME", util::to_utf8(bench.vorq_home()));
    env_.set("CLAUDE_CONFIG_DIR", util::to_utf8(bench.config_dir()));
    env_.set("VURN_SESSION_ID", std::nullopt);
    bench.use_server(server);
    fs::create_directories(bench.work_dir());
    session = util::uuid_v4();
  }

  /// One turn of the session: the first makes it, the others resume it.
  void turn(const std::string& prompt, bool first) {
    std::vector<std::string> args{"-p", "--output-format", "json", "--allowed-tools", "Bash"};
    if (first) {
      // The first turn fixes the id with --session-id and passes the prompt as an argument; later
      // turns resume by id and hand the prompt to the run as its input text instead.
      args.insert(args.end(), {"--session-id", session, prompt});
    } else {
      args.insert(args.end(), {"--resume", session});
    }
    const ClaudeRun run = bench.run(args, first ? std::string() : prompt, 180s);
    ASSERT_FALSE(run.timed_out);
    // Parsing without exceptions yields a discarded value on output that is not JSON; that fails
    // the object check, which then prints what the CLI wrote.
    const json result = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(result.is_object()) << run.out << run.err;
    // value() defaults to true, so a reply without is_error fails too; only an explicit false
    // passes.
    ASSERT_EQ(result.value("is_error", true), false) << run.out;
  }

  /// Every transcript file under the configuration's projects folder.
  std::vector<fs::path> transcripts() const {
    // Empty when the projects folder does not exist yet; otherwise it holds every .jsonl file at
    // any depth below it.
    std::vector<fs::path> out;
    const fs::path root = bench.config_dir() / "projects";
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.path().extension() == ".jsonl") out.push_back(e.path());
    }
    return out;
  }

  test::EnvGuard env_;
  ModelServer server;
  ClaudeBench bench;
  std::string session;
};

// Marker text, e.g. marker("think", 3) is "<<think-3>>"; each kind of content of each turn carries
// its own marker, so it can be found in the transcript.
std::string marker(const char* kind, int turn) {
  return std::string("<<") + kind + "-" + std::to_string(turn) + ">>";
}

TEST_F(RealClaudeEcho, ExcerptOfAMultiMegabyteTranscriptHoldsExactlyTheNewestKeptLines) {
  // Many turns of text, thinking, tool use and tool results, long enough
  // for a transcript of several megabytes.
  constexpr int kTurns = 10;
  // Each turn scripts two replies. The first is a message with about 40000 characters of thinking,
  // 90000 of text and a Bash call that prints 20000 'r' characters and a tool marker; it ends with
  // stop_reason tool_use. The second is a 90000-character answer, sent after the tool result.
  for (int i = 0; i < kTurns; ++i) {
    // Thinking, text and a tool call in one message, then the answer after
    // the tool's result.
    ModelReply step = ModelReply::thought(marker("think", i) + std::string(40000, 't'),
                                          marker("text", i) + std::string(90000, 'x'));
    // Only the Bash block of a ModelReply::bash reply is taken, so the tool call shares one
    // message with the thinking and the text.
    step.blocks.push_back(
        ModelReply::bash("head -c 20000 /dev/zero | tr '\\0' r; echo " + marker("tool", i))
            .blocks.front());
    step.stop_reason = "tool_use";
    server.script(std::move(step));
    server.script(ModelReply::text(marker("answer", i) + std::string(90000, 'a')));
  }
  for (int i = 0; i < kTurns; ++i) {
    // ASSERT_NO_FATAL_FAILURE stops the test as soon as a turn's own assertions fail.
    ASSERT_NO_FATAL_FAILURE(turn(marker("prompt", i) + " do the next step", i == 0));
  }
  const fs::path transcript = bench.transcript(session);
  ASSERT_TRUE(fs::exists(transcript));
  // Ten turns of well over 200000 characters of model output each put the file past two megabytes.
  EXPECT_GT(fs::file_size(transcript), 2u * 1024 * 1024);

  // Which lines are conversation, told from what the turns were made of:
  // our prompts, the model's texts and thinking; not the tool calls, their
  // results, or the client's own lines.
  const auto lines = bench.transcript_lines(session);
  struct Line {
    std::string text;
    bool conversation = false;
    std::int64_t second = 0;
  };
  std::vector<Line> parsed;
  int kinds_seen[4] = {0, 0, 0, 0};
  for (const std::string& text : lines) {
    Line line{text};
    const json j = json::parse(text, nullptr, false);
    // Lines without a timestamp keep second 0, so any positive cutoff leaves them out of the
    // expected excerpt.
    if (j.is_object() && j.contains("timestamp"))
      line.second = common::iso_to_epoch(j.value("timestamp", ""));
    const std::string type = j.is_object() ? j.value("type", "") : "";
    if (type == "user" || type == "assistant") {
      const json content = j["message"]["content"];
      // An assistant line that mentions tool_use but has no text or thinking block holds only the
      // tool call; any line with a tool_result carries tool output. The tool marker is not one of
      // the four kinds in either case.
      const bool tool_call_or_result = text.find("\"tool_use\"") != std::string::npos &&
                                       type == "assistant" &&
                                       text.find("\"text\"") == std::string::npos &&
                                       text.find("\"thinking\"") == std::string::npos;
      const bool result = text.find("\"tool_result\"") != std::string::npos;
      const char* kinds[] = {"prompt", "think", "text", "answer"};
      // A line is conversation when it carries a prompt, think, text or answer marker and is
      // neither a tool call nor a tool result; kinds_seen counts, per kind, the lines that
      // qualified.
      for (int k = 0; k < 4; ++k) {
        if (text.find(std::string("<<") + kinds[k] + "-") != std::string::npos &&
            !tool_call_or_result && !result) {
          line.conversation = true;
          ++kinds_seen[k];
        }
      }
    }
    parsed.push_back(std::move(line));
  }
  // Every kind must appear in at least one line per turn, so the classification cannot pass by
  // marking nothing.
  for (int k = 0; k < 4; ++k) EXPECT_GE(kinds_seen[k], kTurns) << "kind " << k;

  for (const Line& line : parsed) {
    // keep_line with cutoff 0 must draw the same line between conversation and the rest, for every
    // line of the real transcript.
    EXPECT_EQ(echo::keep_line(line.text, 0), line.conversation) << line.text.substr(0, 300);
  }

  struct Case {
    const char* what;
    std::int64_t cutoff;
    std::uint64_t cap;
  };
  // Timestamp of the line halfway through the file, used as a cutoff; lines stamped at or before
  // it are left out.
  const std::int64_t middle = parsed[parsed.size() / 2].second;
  const std::vector<Case> cases = {
      {"the whole session, a cap of a megabyte", 0, 1024 * 1024},
      {"from the middle on, no cap to speak of", middle, 64 * 1024 * 1024},
      {"from the middle on, a small cap", middle, 150000},
  };
  for (const Case& c : cases) {
    // The expected excerpt is rebuilt here: conversation lines stamped strictly after the cutoff,
    // each counted with its newline, then the oldest dropped until the total fits the cap. For
    // example, lines of 100 and 60 bytes under a cap of 150 total 162, so the 101 bytes of the
    // first are dropped and only the newest line, 61 bytes, remains.
    std::deque<std::string> expected;
    std::uint64_t total = 0;
    for (const Line& line : parsed) {
      if (!line.conversation || line.second <= c.cutoff) continue;
      expected.push_back(line.text);
      total += line.text.size() + 1;
    }
    // Dropping from the front keeps the newest lines, and a line goes whole, never in part.
    while (total > c.cap && !expected.empty()) {
      total -= expected.front().size() + 1;
      expected.pop_front();
    }
    std::string want;
    for (const auto& l : expected) want += l + "\n";
    const fs::path out = bench.root() / "excerpt.jsonl";
    // Each case writes to the same output path, and the checks below read that file whole.
    const auto counts = echo::extract_excerpt(transcript, out, c.cutoff, c.cap);
    ASSERT_TRUE(counts.has_value()) << c.what;
    EXPECT_EQ(counts->lines_written, expected.size()) << c.what;
    EXPECT_EQ(counts->unreadable_lines, 0u) << c.what;
    // A case that kept nothing would pass the equality checks trivially, so at least one line is
    // required.
    EXPECT_GT(counts->lines_written, 0u) << c.what;
    EXPECT_TRUE(util::read_file(out) == want) << c.what;
    EXPECT_EQ(counts->bytes_written, want.size()) << c.what;
  }
}

TEST_F(RealClaudeEcho, TheCliAsSummariserDeliversItsBriefToPsycheAndSelfStreams) {
  // The Self's session, one turn, in the project folder.
  server.script(
      ModelReply::thought("thinking about the parser", "I fixed the parser in src/parse.cpp."));
  ASSERT_NO_FATAL_FAILURE(turn("please fix the parser", true));
  // Exactly one transcript exists after the Self's turn; it is compared again at the end to show
  // the summariser's own CLI run added none.
  const auto before = transcripts();
  ASSERT_EQ(before.size(), 1u);

  // The Self's live stream (run in the project folder, which its record
  // names) and the Psyche's stream.
  std::unique_ptr<test::StreamingChild> self;
  {
    // The guard makes the project folder current only while the Self's child starts, and restores
    // the old folder at the end of the block.
    test::CwdGuard in_project(bench.work_dir());
    self = test::StreamingChild::start(test::bin_path("vurn"),
                                       {"poll", "self", "--live", "--session-id", session});
  }
  auto psyche =
      test::StreamingChild::start(test::bin_path("vurn"), {"poll", "self-psyche", "--psyche"});
  ASSERT_TRUE(self && psyche);
  // Waits, polling every 10 ms for up to 60 seconds, until the pid registered for each id in the
  // vurnery folder is the child just started, so the commune has live streams to deliver to.
  for (const auto& [id, child] :
       {std::pair{"self", self.get()}, std::pair{"self-psyche", psyche.get()}}) {
    ASSERT_TRUE(test::eventually(
        60s, [&] { return common::lookup_pid(id, common::vurnery_dir().value()) == child->pid(); },
        10ms))
        << child->err_text();
  }

  // `claude` on the search path is the real CLI.
  const fs::path bin = bench.root() / "path-bin";
  fs::create_directories(bin);
  fs::create_symlink(test::claude_cli(), bin / "claude");
  util::SubprocessOptions options;
  options.program = test::bin_path("vurn");
  // The flags, the session to read, then the ids 'self' and 'self-psyche' of the two streams the
  // test reads from afterwards.
  options.args = {"_echo-commune", "--force", "--forward-to-self", session, "self", "self-psyche"};
  options.cwd = bench.work_dir();
  options.env = bench.environment();
  for (auto& [name, value] : options.env) {
    // Only the PATH entry changes, with the link folder put in front; the run also gets
    // VURN_SESSION_ID set to the session.
    if (name == "PATH") value = util::to_utf8(bin) + ":" + value;
  }
  options.env.emplace_back("VURN_SESSION_ID", session);

  // The brief holds '&' and angle brackets, so comparing the stream line with
  // compose_echo_commune_payload shows those characters arrive exactly as that function renders
  // them.
  const std::string brief = "The Self fixed the parser in src/parse.cpp & asked for <review>.";
  // Only the text between the [COMMUNE] markers is the brief expected on the streams.
  server.script(ModelReply::text("[COMMUNE]\n" + brief + "\n[/COMMUNE]"));
  const auto run = util::run_subprocess(options, {}, util::deadline_in(240s));
  ASSERT_TRUE(run.has_value()) << run.error();
  ASSERT_FALSE(run->timed_out);
  EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
  EXPECT_NE(run->out.find("excerpt=ok"), std::string::npos) << run->out;
  EXPECT_NE(run->out.find("briefs=1"), std::string::npos) << run->out << run->err;

  // The same envelope, unchanged, on both streams.
  const auto psyche_line = psyche->read_line(30s);
  const auto self_line = self->read_line(30s);
  ASSERT_TRUE(psyche_line && self_line) << psyche->err_text() << self->err_text();
  EXPECT_EQ(*psyche_line, *self_line);
  // The timestamp is taken from the line itself and fed back to compose_echo_commune_payload, so
  // the comparison does not depend on when the brief was sent; the id passed is 'self-psyche' even
  // though the Self's line must be identical.
  const auto stamp = test::search_groups(*psyche_line, R"re(timestamp="([^"]*)")re");
  ASSERT_TRUE(stamp) << *psyche_line;
  EXPECT_EQ(*psyche_line, echo::compose_echo_commune_payload("self-psyche", (*stamp)[1],
                                                             echo::ECHO_COMMUNE_NOTE, brief));

  // The summariser was asked about the excerpt, on the small model, and its
  // own session left no transcript behind.
  const auto requests = server.model_requests();
  // At least the Self's turn and the summariser's call reached the server. The last request is the
  // summariser's, and its body must mention an echo-input- file, the [COMMUNE] marker and the
  // haiku model.
  ASSERT_GE(requests.size(), 2u);
  const std::string& asked = requests.back().body;
  EXPECT_NE(asked.find("echo-input-"), std::string::npos);
  EXPECT_NE(asked.find("[COMMUNE]"), std::string::npos);
  EXPECT_NE(asked.find("haiku"), std::string::npos);
  // No transcript was added, and no echo-input- file is left in the Psyche folder, so the
  // summariser's input and session leave nothing behind.
  EXPECT_EQ(transcripts(), before);
  for (const auto& e : fs::directory_iterator(common::psyche_dir().value())) {
    EXPECT_FALSE(util::to_utf8(e.path().filename()).starts_with("echo-input-")) << e.path();
  }
  // After a delivered brief the commune cursor for the Self holds an epoch.
  EXPECT_TRUE(common::read_last_commune_epoch("self").has_value());
}

}  // namespace
}  // namespace vurn
