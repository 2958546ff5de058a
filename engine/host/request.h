// Handling of one request line of a host connection, on its own thread "host-request":
// who may ask what, requests meant for another computer's engine, the few operations the
// host serves itself, and the request gate that holds run operations while an installation
// or update is under way. The answer (or refusal) goes back on the same connection,
// carrying the request's `id`.
#pragma once

#include <memory>
#include <optional>

#include "engine/base/json.h"
#include "engine/base/rw_gate.h"
#include "engine/host/connection.h"
#include "engine/link/lines.h"

namespace tv {

struct EngineContext;

/// The reason of every request refused once the engine's orderly stop has begun.
inline constexpr std::string_view kEngineStopping = "the engine is stopping";

/// The process-wide lock of the request gate: held shared by the gated run operations,
/// exclusively by `update_finish`, `studio_install_run` and the update restart.
RwGate& request_gate_lock();

/// Who asked: the peer key of a paired computer or phone (absent for a local caller) and
/// whether that peer is a phone.
struct RequestCaller {
  std::optional<PeerKey> peer;
  bool phone = false;
};

/// The outcome of one request object, as it will be answered. Never throws.
HostOutcome host_request_outcome(const std::shared_ptr<EngineContext>& ctx, const RequestCaller& caller,
                                 const Json& request);

/// Holds run operations while an installer or update runs, refuses session operations
/// while the engine restarts, then offers the request to run control and the command API.
HostOutcome host_request_gate(const std::shared_ptr<EngineContext>& ctx, std::string_view op, const Json& args);

/// Handles one request object and queues its answer line on `conn`. Never throws.
void host_request_handle(std::shared_ptr<EngineContext> ctx, std::shared_ptr<HostConn> conn, const Json& request);

}  // namespace tv
