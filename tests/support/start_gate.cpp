/*
 * Coordinates a start barrier between a test and its helper processes through files beside a go
 * file. Each helper touches "<go>-ready-<pid>" and polls for go; the test counts files whose names
 * start with "<go name>-ready-" and touches go once enough exist, the limit runs out or it gives
 * up. run_together runs each child on its own thread, opens the gate, and runs a watcher until
 * every child has ended.
 */
#include "support/start_gate.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/child_process.h"

#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"

namespace vurn::test {

namespace fs = std::filesystem;

namespace {

std::string ready_prefix(const fs::path& go) { return util::to_utf8(go.filename()) + "-ready-"; }

}  // namespace

bool announce_and_wait(const fs::path& go, std::chrono::seconds limit) {
  auto ready = go;
  ready += "-ready-" + std::to_string(util::current_pid());
  if (!util::touch_file(ready)) return false;
  // Asked often, so that the processes start close together.
  return eventually(limit, [&] { return util::exists(go); }, std::chrono::milliseconds(1));
}

std::size_t ready_count(const fs::path& go) {
  const std::string prefix = ready_prefix(go);
  std::size_t n = 0;
  std::error_code ec;
  // A folder that cannot be listed sets ec and counts as zero; ready files left behind by an
  // earlier use of the same go name are counted too.
  for (const auto& e : fs::directory_iterator(go.parent_path(), ec)) {
    n += util::to_utf8(e.path().filename()).starts_with(prefix) ? 1 : 0;
  }
  return n;
}

bool open_gate(const fs::path& go, std::size_t count, std::chrono::seconds limit,
               const std::function<bool()>& give_up) {
  bool all_ready = false;
  (void)eventually(
      limit,
      [&] {
        all_ready = ready_count(go) >= count;
        return all_ready || (give_up && give_up());
      },
      std::chrono::milliseconds(5));
  // The go file is made even when not all were ready, so the helpers that did announce are not
  // left waiting out their own limit.
  return util::touch_file(go) && all_ready;
}

std::vector<int> run_together(const fs::path& program, const fs::path& go, int count,
                              const std::function<std::vector<std::string>(int)>& args,
                              const std::function<void(const std::atomic<bool>&)>& during) {
  std::vector<int> status(count, -1);
  std::atomic<int> running{count};
  std::vector<std::thread> children;
  for (int w = 0; w < count; ++w) {
    children.emplace_back([&, w] {
      std::vector<std::string> a = args(w);
      a.push_back(util::to_utf8(go));
      status[w] = run_child(program, a);
      --running;
    });
  }
  // A child that ended before the start has failed: stop waiting for it.
  const bool ready = open_gate(go, static_cast<std::size_t>(count), std::chrono::seconds(60),
                               [&] { return running != count; });
  // A child that ended early is not flagged here; its exit status in the result shows what
  // happened.
  EXPECT_TRUE(ready || running != count) << "the children did not all start";
  std::atomic<bool> done{false};
  std::thread watcher([&] { during(done); });
  for (auto& t : children) t.join();
  // done is set only after every child thread has joined, so during sees it once every status is
  // filled in.
  done = true;
  watcher.join();
  return status;
}

}  // namespace vurn::test
