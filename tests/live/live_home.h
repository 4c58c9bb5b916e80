#pragma once
// A throwaway data home and a throwaway repository folder as the current
// directory (the agent-id history lives below it), for the live commands.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/perch_home.h"
#include "msg/registry.h"
#include "msg/spool.h"
#include "store/vurnery.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/poll_registered.h"
#include "support/spooled.h"
#include "support/streaming_child.h"
#include "support/test_child.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"
#include "util/process_tree.h"

namespace vurn::test {

/// Changes the current directory for one scope.
class CwdGuard {
 public:
  explicit CwdGuard(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;
  ~CwdGuard() {
    std::error_code ec;
    std::filesystem::current_path(saved_, ec);
  }

 private:
  std::filesystem::path saved_;
};

class LiveHome : public PerchHome {
 protected:
  void SetUp() override {
    PerchHome::SetUp();
    repo_ = repo_parent_.path() / "repo";
    std::filesystem::create_directories(repo_);
    cwd_ = std::make_unique<CwdGuard>(repo_);
  }
  void TearDown() override { cwd_.reset(); }

  /// The repository folder, the current directory of the test.
  const std::filesystem::path& repo() const { return repo_; }

  /// A stream `vurn poll <id>`, returned once its listener is registered.
  static std::unique_ptr<StreamingChild> stream_poll(const std::string& id) {
    auto child = StreamingChild::start(bin_path("vurn"), {"poll", id});
    if (!child) return nullptr;
    if (!poll_registered(*child, id, std::chrono::seconds(60))) {
      ADD_FAILURE() << "poll did not register: " << child->err_text();
      return nullptr;
    }
    return child;
  }

  /// A copy of the sleeping helper under `name` (a vurn name or another).
  std::filesystem::path helper_named(const std::string& name) {
    std::filesystem::path p = bin_copies_.path() / util::u8path(name);
    p += util::current_exe().extension();
    if (!util::exists(p)) std::filesystem::copy_file(bin_path("chain_helper"), p);
    return p;
  }
  std::unique_ptr<TestChild> sleeper(const std::string& name) {
    return TestChild::start(helper_named(name), {"--sleep", "120"});
  }

 private:
  TempDir repo_parent_;
  TempDir bin_copies_;
  std::filesystem::path repo_;
  std::unique_ptr<CwdGuard> cwd_;
};

}  // namespace vurn::test
