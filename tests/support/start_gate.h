#pragma once
/// Lets several test processes begin their work at one moment. Each process
/// announces itself with a file "<go-file>-ready-<pid>" beside the go file and
/// waits for the go file; the test waits until every process has announced
/// itself, then creates the go file.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>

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

}  // namespace vurn::test
