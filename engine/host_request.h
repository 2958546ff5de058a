// Handling of one request line of a host connection, on its own thread "host-request":
// the answer (or refusal) goes back on the same connection, carrying the request's `id`.
#pragma once

#include <memory>

#include "engine/json.h"

namespace tv {

struct EngineContext;
class HostConn;

/// Handles one request object and queues its answer line on `conn`. A request without a
/// usable `id` (a number or a text) or `op` (a non-empty text) is refused `bad_request`;
/// an operation no handler knows gets the `not_yet_built` refusal. Never throws.
void host_request_handle(std::shared_ptr<EngineContext> ctx, std::shared_ptr<HostConn> conn, const Json& request);

}  // namespace tv
