// The engine's local listener: the accept thread "host-accept", one thread "host-conn-N"
// per connection that reads the hello (token, role, protocol range), serves the hook
// program and the session helper verbs, answers a studio's hello and then reads its
// request lines, each run on a thread "host-request" by host_request_handle.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/base/json.h"
#include "engine/host/connection.h"
#include "engine/host/helper_cmds.h"
#include "platform/net.h"

namespace tv {

struct EngineContext;

/// The hello line may not be longer than this before the caller has shown the token.
inline constexpr size_t kHelloLimit = 1 << 20;
/// How long the first line may take (per read).
inline constexpr int kHelloWaitMs = 5000;
/// The send limit of a local studio connection.
inline constexpr int kStudioSendLimitMs = 30000;

/// What the start-up hands the listener besides the engine context.
struct HostLinkSetup {
  /// The engine's token as written into engine.json.
  std::string token;
  /// The data folder (host-trace.log is written there).
  std::string data;
  /// The protocol range this engine speaks.
  uint32_t protocol_oldest = 1;
  uint32_t protocol_newest = 1;
  /// Started with --agent: "duties" instead of "lines" in `can`, and a relay address.
  bool agent = false;
  /// This computer's id for the hello answer; empty: read from the database.
  std::string computer_id;
  /// The `relay` of the hello answer ("relay:<address>/<room>"); none gives null.
  std::optional<std::string> relay;

  /// The run-change notifier (0: every run may have changed). Unset: nobody is told.
  std::function<void(int64_t run)> run_changed;
  /// Takes in the hook program's event files; gives how many events it kept. Unset: none.
  std::function<int64_t()> hook_ingest;
  /// The services behind the session helper verbs.
  HelperServices helpers;
  /// Starts the threads "host-conn-N", "host-say-N" and "host-request"; unset:
  /// thread_start_detached. Tests put a failing one here.
  ThreadStarter thread_start;
};

/// Ends an accept loop: `stop` is looked at at least every 500 ms; `stop_and_wait` sets it
/// and waits until the loop has let go of the listening socket.
struct AcceptControl {
  std::atomic<bool> stop{false};
  /// Sets `stop` and waits at most `limit` for the loop's end; true when it ended.
  bool stop_and_wait(std::chrono::milliseconds limit);
  /// Called by the loop as it ends.
  void ended_set();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool ended_ = false;  // guarded by lock_
};
using AcceptStop = std::shared_ptr<AcceptControl>;

/// Starts the thread "host-accept" on the listening socket (127.0.0.1, any port). Makes
/// `ctx->connections` when the context has no connection list yet. Fails only when the
/// thread cannot start.
Result<void> host_listener_start(std::shared_ptr<EngineContext> ctx, platform::OwnedSocket listener,
                                 HostLinkSetup setup, AcceptStop stop = nullptr);

/// Serves one accepted connection from its hello to its end, on the calling thread.
void host_connection_serve(std::shared_ptr<EngineContext> ctx, std::shared_ptr<const HostLinkSetup> setup,
                           platform::OwnedSocket socket, uint64_t number);

/// The `can` list of the hello answer.
Json host_can_list(bool agent);
/// {"id": id, "name": name}
Json computer_json(std::string_view id, std::string_view name);
/// The `not_yet_built` refusal of an operation no handler knows, as a JSON value.
Json request_unknown_refusal(std::string_view op);

/// Takes in the hook events; when any were kept, tells the run-change notifier that all
/// runs may have changed and pushes {"push":"hook","run":0} to every connection.
void hook_events_take(const HostLinkSetup& setup, HostConnList& connections);

}  // namespace tv
