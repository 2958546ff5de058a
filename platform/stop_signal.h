// The system's request to end the process (SIGTERM, SIGINT on Linux), turned into a call
// on an ordinary thread so that the engine can stop in order.
#pragma once

#include <functional>

#include "engine/base/error.h"

namespace tv::platform {

/// From now on a request to end the process calls `on_stop` on the thread
/// "tollivane-signals" (once per request). Call once per process, before other threads
/// start; a second call replaces nothing and fails.
Result<void> stop_signal_watch(std::function<void()> on_stop);

}  // namespace tv::platform
