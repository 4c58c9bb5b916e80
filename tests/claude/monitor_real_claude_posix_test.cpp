// What reaches the model of messages on each road, with the real Claude Code
// CLI (the pinned release, Linux only) and the scripted model server: the
// stream of /vorq:listen under the Monitor tool, and the UserPromptSubmit
// and PreToolUse hooks. Each test counts, in what the model was sent, every
// message that a sender was told was delivered or spooled: none may be
// missing, doubled or cut. A first test holds the Monitor's own limits, as
// measured, so that a CLI that moves them fails here.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "msg/spool.h"
#include "poll/monitor_limits.h"
#include "poll/pacer.h"
#include "store/session_lookup.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "support/claude_bench.h"
#include "support/model_server.h"
#include "support/run_process.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/uuid.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test::ClaudeRun;
using test::ModelReply;
using Clock = std::chrono::steady_clock;

constexpr const char* kStarted = "Monitor started (task";
constexpr const char* kTruncated = "...(truncated)";
constexpr const char* kSuppressed = "events suppressed";

std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

/// Every text the model was sent in the last request: the conversation so
/// far, with each file the CLI saved a long hook output to read in (the
/// model gets its path, and reads it when it needs the rest).
std::string seen_by_model(const test::ModelServer& server) {
  const auto requests = server.model_requests();
  if (requests.empty()) return {};
  const json body = json::parse(requests.back().body, nullptr, false);
  std::string seen;
  const std::function<void(const json&)> collect = [&](const json& j) {
    if (j.is_string()) {
      seen += j.get<std::string>();
      seen += '\n';
    } else if (j.is_array() || j.is_object()) {
      for (const auto& item : j) collect(item);
    }
  };
  if (body.contains("messages")) collect(body["messages"]);
  // A hook output the CLI saved to a file reaches the model as its path
  // and a preview: the file stands in for the block here.
  static const std::regex persisted("<persisted-output>[\\s\\S]*?</persisted-output>");
  static const std::regex saved("Full output saved to: ([^\\s<]+)");
  std::string out;
  std::size_t at = 0;
  for (std::sregex_iterator it(seen.begin(), seen.end(), persisted), end; it != end; ++it) {
    out += seen.substr(at, it->position() - at);
    const std::string block = it->str();
    std::smatch path;
    if (std::regex_search(block, path, saved)) out += util::read_file(path[1].str()).value_or("");
    at = it->position() + it->length();
  }
  return out + seen.substr(at);
}

/// A message body of about `size` bytes that names itself at both ends, so
/// a cut one is told apart from a whole one; nothing in it is escaped on
/// the way.
std::string body_of(const std::string& name, std::size_t size) {
  std::string body = "[[" + name + "]] ";
  while (body.size() + name.size() + 6 < size) body += "lorem ipsum dolor sit amet ";
  return body + "[[/" + name + "]]";
}

/// The messages that were sent, counted in what the model saw.
struct Tally {
  std::size_t sent = 0, shown = 0, missing = 0, doubled = 0, cut = 0;
  std::vector<std::string> faults;
};

Tally tally(const std::string& seen, const std::vector<std::string>& bodies) {
  Tally t;
  for (const std::string& body : bodies) {
    ++t.sent;
    const std::string head = body.substr(0, body.find("]] ") + 3);
    const std::size_t whole = count_of(seen, body);
    const std::size_t begun = count_of(seen, head);
    if (whole == 1 && begun == 1) ++t.shown;
    else if (begun == 0) ++t.missing, t.faults.push_back("missing: " + head);
    else if (whole == 0) ++t.cut, t.faults.push_back("cut: " + head);
    else ++t.doubled, t.faults.push_back("doubled: " + head);
  }
  return t;
}

/// The Monitor's notifications in what the model saw, one after another.
std::string notifications(const std::string& seen) {
  static const std::regex block("<task-notification>[\\s\\S]*?</task-notification>");
  std::string out;
  for (std::sregex_iterator it(seen.begin(), seen.end(), block), end; it != end; ++it)
    out += it->str();
  return out;
}

void expect_all_shown(const Tally& t) {
  EXPECT_EQ(t.shown, t.sent) << "missing " << t.missing << ", doubled " << t.doubled << ", cut "
                             << t.cut << ": " << testing::PrintToString(t.faults);
}

class RealClaudeMonitor : public test::RealClaudeSessionTest {
 protected:
  /// Installs the plugin, lets its executable run without asking, and
  /// registers the perch "demo" as the perch of `session`.
  void install_and_set_up() {
    ASSERT_NO_FATAL_FAILURE(bench.install_plugin());
    ASSERT_NO_FATAL_FAILURE(bench.allow_installed_vurn());
    const auto setup = test::run_process(test::bin_path("vurn"), {"setup", "demo"});
    ASSERT_EQ(setup.exit_code, 0) << setup.err;
    common::patch_session_id("demo", session);
  }
  std::string exe() const { return util::to_utf8(bench.installed_vurn()); }
  /// The stream command of /vorq:listen for "demo".
  std::string listen_command() const { return bench.listen_command("demo", session); }

  /// Scripts a model that loads the Monitor, arms it with `command`, and
  /// notes every notification; after a notice of a message left to the
  /// hooks it makes one tool call, whose hook brings the message.
  void script_monitor(const std::string& command) {
    server.script(
        ModelReply::tool_use("ToolSearch", R"({"query":"select:Monitor","max_results":1})"));
    server.script(ModelReply::tool_use(
        "Monitor",
        json{{"description", "[INCOMING VURN]"}, {"timeout_ms", 600000}, {"command", command}}
            .dump()));
    server.respond_with([notices =
                             std::make_shared<std::size_t>(0)](const test::RecordedRequest& r) {
      const std::size_t now = count_of(r.body, "type=\\\"msg_waiting\\\"");
      if (now > *notices) {
        *notices = now;
        return ModelReply::tool_use("ToolSearch", R"({"query":"select:Monitor","max_results":1})");
      }
      return ModelReply::text("noted");
    });
  }

  /// Runs the session's print-mode turn while `feed` sends, then stops the
  /// stream once every body is in what the model saw (or two minutes
  /// passed), which ends the Monitor and so the run.
  ClaudeRun watch(const std::function<void()>& feed, const std::vector<std::string>* bodies,
                  const std::string& prompt = "/vorq:listen demo") {
    std::thread sender([&] {
      const auto deadline = Clock::now() + 120s;
      while (Clock::now() < deadline && count_of(seen_by_model(server), kStarted) == 0)
        std::this_thread::sleep_for(50ms);
      feed();
      while (Clock::now() < deadline && bodies &&
             tally(seen_by_model(server), *bodies).shown < bodies->size())
        std::this_thread::sleep_for(200ms);
      // Whatever is still on its way gets a moment, so a double shows.
      std::this_thread::sleep_for(3s);
      (void)test::run_process(test::bin_path("vurn"), {"stop", "demo"});
    });
    const ClaudeRun run =
        bench.run({"-p", "--output-format", "json", "--session-id", session, prompt}, {}, 240s);
    sender.join();
    return run;
  }

  /// Sends `bodies` from "peer", `at_once` of them side by side, and
  /// records what each sender was told.
  void send_all(const std::vector<std::string>& bodies, std::size_t at_once,
                std::chrono::milliseconds between = 0ms) {
    for (std::size_t i = 0; i < bodies.size(); i += at_once) {
      std::vector<std::future<test::ProcessResult>> senders;
      for (std::size_t k = i; k < std::min(bodies.size(), i + at_once); ++k) {
        senders.push_back(std::async(std::launch::async, [body = bodies[k]] {
          return test::run_process(test::bin_path("vurn"), {"send", "demo", "peer"}, body);
        }));
        if (between > 0ms) std::this_thread::sleep_for(between);
      }
      for (auto& s : senders) {
        const auto r = s.get();
        if (r.out.find("Delivered to demo") != std::string::npos) ++told_delivered;
        else if (r.out.find("Spooled for demo") != std::string::npos) ++told_spooled;
        else told_otherwise.push_back(r.out + r.err);
      }
    }
  }

  /// Every sender was told its message was kept, and the model saw each
  /// message whole and once, in notifications neither cut nor suppressed;
  /// nothing waits.
  void expect_each_seen_once(const std::vector<std::string>& bodies) {
    expect_every_sender_told_kept(bodies.size());
    const std::string seen = seen_by_model(server);
    expect_all_shown(tally(seen, bodies));
    EXPECT_EQ(count_of(notifications(seen), kTruncated), 0u);
    EXPECT_EQ(count_of(notifications(seen), kSuppressed), 0u);
    EXPECT_EQ(waiting(), 0) << "what the model was sent: " << testing::PrintToString(story());
  }

  void expect_every_sender_told_kept(std::size_t sent) {
    EXPECT_EQ(told_delivered + told_spooled, sent) << testing::PrintToString(told_otherwise);
  }
  std::int64_t waiting() {
    return common::pending_count("demo", common::vurnery_dir().value()).value_or(-1);
  }
  /// For a failure: each model request's last message, cut short.
  std::vector<std::string> story() const {
    std::vector<std::string> out;
    for (const auto& r : server.model_requests()) {
      const json body = json::parse(r.body, nullptr, false);
      if (!body.contains("messages") || body["messages"].empty()) continue;
      out.push_back(body["messages"].back().dump().substr(0, 400));
    }
    return out;
  }

  std::size_t told_delivered = 0, told_spooled = 0;
  std::vector<std::string> told_otherwise;
};

std::vector<std::string> numbered(const std::string& name, std::size_t n, std::size_t size = 60) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(body_of(name + "-" + std::to_string(i), size));
  return out;
}

// The Monitor's limits as the pacing assumes them: a line of exactly the
// line limit comes whole, one unit more is cut; a notification of exactly
// its limit comes whole, a longer one is cut; lines a batch gap apart are
// notifications of their own; a run of notifications half a second apart,
// more than the Monitor's burst and its refill allow, is suppressed in part.
TEST_F(RealClaudeMonitor, TheMonitorsLimitsAreWhereThePacingAssumesThem) {
  const std::string line_whole(MONITOR_LINE_LIMIT, 'w');
  const std::string line_cut(MONITOR_LINE_LIMIT + 1, 'c');
  // Ten lines joined by line feeds, exactly at the notification limit, then one unit over.
  const std::size_t per_line = (MONITOR_EVENT_LIMIT - 9) / 10;
  std::string batch_whole, batch_cut;
  for (int i = 0; i < 10; ++i) {
    batch_whole += std::string(per_line + (i == 0 ? (MONITOR_EVENT_LIMIT - 9) % 10 : 0), 'a' + i);
    batch_cut += std::string(per_line + (i == 0 ? (MONITOR_EVENT_LIMIT - 9) % 10 + 1 : 0), 'k' + i);
    if (i < 9) batch_whole += '\n', batch_cut += '\n';
  }
  const fs::path script = bench.root() / "limits.sh";
  const auto gap = std::to_string(std::chrono::duration<double>(PACED_BATCH_GAP).count());
  std::string sh = "#!/bin/bash\nsleep 1.5\n";
  const auto print = [&](const std::string& text) {
    const fs::path f = bench.root() / ("part" + std::to_string(sh.size()) + ".txt");
    EXPECT_TRUE(util::write_file(f, text + "\n"));
    sh += "cat '" + util::to_utf8(f) + "'\nsleep 2.5\n";
  };
  print(line_whole);
  print(line_cut);
  print(batch_whole);
  print(batch_cut);
  sh += "echo gap-one\nsleep " + gap + "\necho gap-two\nsleep 2.5\n";
  // Notifications a little more than the batch window apart, more than its burst.
  for (std::size_t i = 0; i < MONITOR_BURST + 9; ++i)
    sh += "echo burst-" + std::to_string(i) + "\nsleep 0.5\n";
  sh += "sleep 3\necho after-burst\nsleep 3\n";
  ASSERT_TRUE(util::write_file(script, sh));
  fs::permissions(script, fs::perms::owner_all);

  server.script(
      ModelReply::tool_use("ToolSearch", R"({"query":"select:Monitor","max_results":1})"));
  server.script(ModelReply::tool_use(
      "Monitor",
      json{{"description", "[LIMITS]"}, {"timeout_ms", 120000}, {"command", util::to_utf8(script)}}
          .dump()));
  server.respond_with([](const test::RecordedRequest&) { return ModelReply::text("noted"); });
  const ClaudeRun run = bench.run(
      {"--allowed-tools", "Bash,Monitor,ToolSearch", "-p", "--output-format", "json", "watch"}, {},
      180s);
  ASSERT_FALSE(run.timed_out);

  // Each notification's event text, in order.
  std::vector<std::string> events;
  for (const auto& r : server.model_requests()) {
    const json body = json::parse(r.body, nullptr, false);
    if (!body.contains("messages") || body["messages"].empty()) continue;
    const json& last = body["messages"].back();
    std::string text = last["content"].is_string() ? last["content"].get<std::string>() : "";
    if (last["content"].is_array()) {
      for (const auto& c : last["content"]) text += c.value("text", "");
    }
    static const std::regex event("<event>([\\s\\S]*?)</event>");
    for (std::sregex_iterator it(text.begin(), text.end(), event), end; it != end; ++it)
      events.push_back((*it)[1].str());
  }
  const auto find = [&](const std::string& start) {
    for (const auto& e : events)
      if (e.rfind(start, 0) == 0) return e;
    return std::string();
  };
  EXPECT_EQ(find("www"), line_whole);
  EXPECT_EQ(find("ccc"), line_cut.substr(0, MONITOR_LINE_LIMIT) + kTruncated);
  EXPECT_EQ(find("aaa"), batch_whole);
  EXPECT_NE(find("kkk").find(kTruncated), std::string::npos);
  EXPECT_EQ(find("gap-one"), "gap-one");
  EXPECT_EQ(find("gap-two"), "gap-two");
  std::size_t bursts = 0, suppressed = 0;
  for (const auto& e : events) {
    bursts += e.rfind("burst-", 0) == 0;
    suppressed += e.find(kSuppressed) != std::string::npos;
  }
  EXPECT_GE(bursts, PACED_BURST) << testing::PrintToString(events);
  EXPECT_GT(suppressed, 0u) << testing::PrintToString(events);
}

TEST_F(RealClaudeMonitor, AHundredSendersAtOnceReachTheModelWholeAndOnce) {
  ASSERT_NO_FATAL_FAILURE(install_and_set_up());
  const std::vector<std::string> bodies = numbered("burst", 100);
  script_monitor(listen_command());
  const ClaudeRun run = watch([&] { send_all(bodies, 100); }, &bodies);
  ASSERT_FALSE(run.timed_out) << run.err;
  expect_each_seen_once(bodies);
}

TEST_F(RealClaudeMonitor, ABacklogSpooledWhileTheMonitorStartsThenATrickleAllArrive) {
  ASSERT_NO_FATAL_FAILURE(install_and_set_up());
  const std::vector<std::string> backlog = numbered("backlog", 150);
  const std::vector<std::string> trickle = numbered("trickle", 100);
  send_all(backlog, 10);
  ASSERT_EQ(told_spooled, backlog.size());
  std::vector<std::string> bodies = backlog;
  bodies.insert(bodies.end(), trickle.begin(), trickle.end());
  script_monitor(listen_command());
  const ClaudeRun run = watch([&] { send_all(trickle, 1, 100ms); }, &bodies);
  ASSERT_FALSE(run.timed_out) << run.err;
  expect_each_seen_once(bodies);
}

TEST_F(RealClaudeMonitor, LongMessagesReachTheModelWholeThroughTheHooks) {
  ASSERT_NO_FATAL_FAILURE(install_and_set_up());
  const std::vector<std::string> bodies = {
      body_of("eight-k", 8 * 1024), body_of("fifty-k", 50 * 1024), body_of("one-mb", 1024 * 1024)};
  script_monitor(listen_command());
  const ClaudeRun run = watch(
      [&] {
        for (const auto& body : bodies) {
          send_all({body}, 1);
          std::this_thread::sleep_for(3s);
        }
      },
      &bodies);
  ASSERT_FALSE(run.timed_out) << run.err;
  expect_each_seen_once(bodies);
}

// The same burst with no stream: the hooks of the next prompt, or of the
// next tool call, bring every message.
TEST_F(RealClaudeMonitor, AHundredSendersAtOnceReachTheModelThroughEachHook) {
  ASSERT_NO_FATAL_FAILURE(install_and_set_up());
  // UserPromptSubmit: spooled before the prompt.
  const std::vector<std::string> prompt_road = numbered("prompt", 100);
  send_all(prompt_road, 100);
  server.script(ModelReply::text("read them"));
  ClaudeRun run = bench.run(
      {"-p", "--output-format", "json", "--session-id", session, "what is new?"}, {}, 180s);
  ASSERT_FALSE(run.timed_out) << run.err;
  expect_all_shown(tally(seen_by_model(server), prompt_road));

  // PreToolUse: spooled while the model thinks (after the prompt's hook
  // ran), brought by its tool call.
  const std::vector<std::string> tool_road = numbered("tool", 100);
  server.respond_with([&, first = std::make_shared<bool>(true)](const test::RecordedRequest&) {
    if (*first) {
      *first = false;
      send_all(tool_road, 100);
      return ModelReply::tool_use("ToolSearch", R"({"query":"select:Monitor","max_results":1})");
    }
    return ModelReply::text("read them too");
  });
  run = bench.run({"-p", "--output-format", "json", "--resume", session}, "anything else?", 180s);
  ASSERT_FALSE(run.timed_out) << run.err;
  expect_every_sender_told_kept(prompt_road.size() + tool_road.size());
  expect_all_shown(tally(seen_by_model(server), tool_road));
  EXPECT_EQ(waiting(), 0);
}

}  // namespace
}  // namespace vurn
