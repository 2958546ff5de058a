// Tests wait on a condition, never for a fixed time: one poll loop for every test that waits
// for a thread, a file, a row or a process.
#pragma once

#include <chrono>
#include <functional>

namespace tv::test {

/// Looks at `done` every `step` until it holds or `limit` has passed, and once more after the
/// last pause, so a condition that comes true while the time runs out still counts; whether
/// it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(10));

}  // namespace tv::test
