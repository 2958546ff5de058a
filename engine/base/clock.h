// The clock, the build record and refusal records: small values every area needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/json.h"

namespace tv {

/// Milliseconds since the Unix epoch (UTC), below-millisecond part dropped.
int64_t now_ms();

/// The values fixed when this program was built.
struct BuildValues {
  const char* version;
  int64_t number;
  const char* built;   // "YYYY-MM-DD HH:MM" (UTC)
  const char* commit;  // short source revision
  const char* system;
  bool release;
};
extern const BuildValues kBuildValues;

/// The build record: {version, number, built, commit, system, release} in that order.
Json build_info_json();

/// The refusal object {"code": code, "reason": reason}.
Json refusal_json(std::string_view code, std::string_view reason);
/// Same object, taking over a reason the caller has just composed.
Json refusal_json_owned(std::string_view code, std::string&& reason);

}  // namespace tv
