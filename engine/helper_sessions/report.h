// The host's watch of waiting helpers: once a second it decides from each helper run's
// records whether its awaited turn has ended, and hands the outcome, the answer and the
// tools it used to the return of answers. A helper that never got a run is dropped after
// two minutes.
#pragma once

#include <cstdint>

namespace tv {

struct EngineContext;

/// One pass over the waiting helpers at the time `now_ms`.
void helpers_report(EngineContext& ctx, int64_t now_ms);

}  // namespace tv
