/*
 * Wraps a util::Subprocess started on the shared streams. The id is read once at construction, and
 * wait passes the held Subprocess to wait_and_release.
 */
#include "support/test_child.h"

#include "support/child_process.h"

namespace vurn::test {

std::unique_ptr<TestChild> TestChild::start(const std::filesystem::path& exe,
                                            const std::vector<std::string>& args) {
  auto child = start_child(shared_stream_options(exe, args));
  if (!child) return nullptr;
  return std::unique_ptr<TestChild>(new TestChild(std::move(*child)));
}

// pid_ reads from child_ after the move, which relies on child_ being declared before pid_.
TestChild::TestChild(util::Subprocess child) : child_(std::move(child)), pid_(child_->pid()) {}

int TestChild::wait() { return wait_and_release(child_); }

}  // namespace vurn::test
