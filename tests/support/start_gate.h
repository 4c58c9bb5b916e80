#pragma once
/// Lets several test processes begin their work at one moment. Each process
/// announces itself with a file "<go-file>-ready-<pid>" beside the go file and
/// waits for the go file; the test waits until every process has announced
/// itself, then creates the go file.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vurn::test {

/// A helper process's side: announces this process for `go`, then waits up
/// to `limit` for `go` to appear. False when the announcement cannot be
/// written or the go file never appears.
bool announce_and_wait(const std::filesystem::path& go, std::chrono::seconds limit);

/// How many processes have announced themselves for `go`.
std::size_t ready_count(const std::filesystem::path& go);

/// The test's side: waits until `count` processes have announced themselves
/// for `go`, `limit` has passed, or `give_up` (when given) answers true, then
/// creates `go` in every case. True when all `count` were ready and `go` was
/// created.
bool open_gate(const std::filesystem::path& go, std::size_t count, std::chrono::seconds limit,
               const std::function<bool()>& give_up = {});

/// Runs `count` copies of `program` at once, copy `w` with the arguments
/// `args(w)` followed by `go`: opens the gate once all have announced
/// themselves (or one has ended), runs `during` while they work (it is told
/// through its flag when all have ended), and returns their exit statuses.
std::vector<int> run_together(const std::filesystem::path& program, const std::filesystem::path& go,
                              int count, const std::function<std::vector<std::string>(int)>& args,
                              const std::function<void(const std::atomic<bool>&)>& during);

}  // namespace vurn::test
