// The event sink: where the engine's events (a name and a JSON payload) go, for the
// studio's interface or for the studios connected to an engine.
#pragma once

#include <functional>
#include <string_view>

#include "engine/base/json.h"

namespace tv {

/// Takes an event name and its payload.
using EventSink = std::function<void(std::string_view name, const Json& payload)>;

}  // namespace tv
