#pragma once
/// Waiting in a test for something another process or thread brings about.
#include <chrono>
#include <functional>

namespace vurn::test {

/// How often `eventually` asks, unless told otherwise.
inline constexpr std::chrono::milliseconds kPollStep{20};

/// Asks `holds` every `step` until it answers true or `limit` has passed, and
/// answers whether it held. It is asked once more at the limit, so a step a
/// loaded machine drew out does not cost the last look. Reads as
/// `ASSERT_TRUE(test::eventually(60s, [&] { ... })) << "what never came"`.
[[nodiscard]] bool eventually(std::chrono::steady_clock::duration limit,
                              const std::function<bool()>& holds,
                              std::chrono::steady_clock::duration step = kPollStep);

}  // namespace vurn::test
