// Keeping the computer awake while agent sessions work: a request held for as long as it
// lives, released when it is dropped. Where the system offers no such request, asking for
// one fails with "not available" and the caller simply goes on without it.
#pragma once

#include <memory>
#include <string_view>

#include "engine/base/error.h"

namespace tv::platform {

/// A held request that keeps the computer from sleeping; dropping it releases it.
class AwakeRequest {
 public:
  virtual ~AwakeRequest() = default;
};

/// The text of the error when the system has no way to keep the computer awake.
inline constexpr std::string_view kAwakeNotAvailable = "not available";

/// Asks the system to keep the computer awake, with the reason shown to the person. Fails
/// with kAwakeNotAvailable when no service takes such requests, or with the service's
/// refusal. Never blocks for long (the call to the service is bounded).
Result<std::unique_ptr<AwakeRequest>> keep_awake_request(std::string_view reason);

}  // namespace tv::platform
