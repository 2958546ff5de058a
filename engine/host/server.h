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
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/base/error.h"
#include "engine/base/json.h"
#include "engine/host/connection.h"
#include "engine/host/helper_cmds.h"
#include "platform/net.h"

namespace tv {

struct EngineContext;

/// The hello line may not be longer than this before the caller has shown the token.
inline constexpr size_t kHelloLimit = 1 << 20;
/// How long the whole first line may take.
inline constexpr int kHelloWaitMs = 5000;
/// How many connections may wait with their hello unread at once.
inline constexpr size_t kHelloWaitersMost = 64;
/// How many callers that showed the token and stay (studios) may be linked at once.
inline constexpr size_t kLiveConnectionsMost = 64;
/// How many connections may be served at once, from their hello to their end: the linked
/// ones and those still in their hello. Each holds one thread "host-conn-N".
inline constexpr size_t kConnectionsMost = kLiveConnectionsMost + kHelloWaitersMost;
/// The one line a connection past either cap reads before it is closed.
inline constexpr std::string_view kBusyLine =
    "{\"hello\":false,\"busy\":\"the engine is serving as many connections as it can; close one and try again\"}\n";
/// A request line may not be longer than this; a longer one is refused and passed over.
inline constexpr size_t kRequestLineLimit = size_t{16} << 20;
/// The `bad_request` reason of such a line.
inline constexpr std::string_view kRequestTooLong = "a request line may not be longer than 16 MiB";
/// The send limit of a local studio connection.
inline constexpr int kStudioSendLimitMs = 30000;

/// The connections whose hello has not been read yet, oldest first. Past `most` the
/// oldest is shut down, so connections that never finish their hello cannot hold the
/// engine's threads and files for ever, while a caller with the token is still served.
class HelloWaitList {
 public:
  explicit HelloWaitList(size_t most = kHelloWaitersMost);
  /// Counts the connection in; shuts down the oldest ones past the cap.
  void add(uint64_t number, platform::SocketHandle socket);
  /// Counts it out (nothing when it was shut down meanwhile).
  void remove(uint64_t number);
  size_t size();

  /// Membership for one connection's hello: added when made, removed by leave() or when
  /// dropped. Must be dropped before the socket it names is closed.
  class Entry {
   public:
    Entry(HelloWaitList* list, uint64_t number, platform::SocketHandle socket);
    ~Entry() { leave(); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    void leave();

   private:
    HelloWaitList* list_;
    uint64_t number_;
  };

 private:
  size_t most_;
  std::mutex lock_;
  std::deque<std::pair<uint64_t, platform::SocketHandle>> waiting_;
};

/// The connections being served and those of them that are linked, each counted by a
/// slot that gives its place back when dropped. Past a cap no slot is given.
class ConnectionTally {
 public:
  explicit ConnectionTally(size_t most = kConnectionsMost, size_t live_most = kLiveConnectionsMost)
      : most_(most), live_most_(live_most) {}

  /// A place held until dropped.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(std::atomic<size_t>* count) : count_(count) {}
    Slot(Slot&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        release();
        count_ = std::exchange(o.count_, nullptr);
      }
      return *this;
    }
    ~Slot() { release(); }
    explicit operator bool() const { return count_ != nullptr; }

   private:
    void release() {
      if (count_) count_->fetch_sub(1);
      count_ = nullptr;
    }
    std::atomic<size_t>* count_ = nullptr;
  };

  /// A place for a newly accepted connection; empty past the cap.
  Slot serve_take() { return take(served_, most_); }
  /// A place among the linked connections; empty past their cap.
  Slot live_take() { return take(live_, live_most_); }
  size_t served() const { return served_.load(); }
  size_t live() const { return live_.load(); }

 private:
  static Slot take(std::atomic<size_t>& count, size_t most) {
    size_t now = count.load();
    do {
      if (now >= most) return Slot();
    } while (!count.compare_exchange_weak(now, now + 1));
    return Slot(&count);
  }
  size_t most_, live_most_;
  std::atomic<size_t> served_{0}, live_{0};
};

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
  /// The connections still in their hello; host_listener_start makes one when unset.
  std::shared_ptr<HelloWaitList> hello_waits;
  /// The count of served and linked connections; host_listener_start makes one when unset.
  std::shared_ptr<ConnectionTally> tally;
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
/// `ctx->connections` when the context has no connection list yet. A connection past
/// kConnectionsMost reads kBusyLine and is closed by the accept thread itself: no thread
/// is started for it. Fails only when the thread cannot start.
Result<void> host_listener_start(std::shared_ptr<EngineContext> ctx, platform::OwnedSocket listener,
                                 HostLinkSetup setup, AcceptStop stop = nullptr);

/// Serves one accepted connection from its hello to its end, on the calling thread. A
/// studio past kLiveConnectionsMost linked ones reads kBusyLine and is closed.
void host_connection_serve(std::shared_ptr<EngineContext> ctx, std::shared_ptr<const HostLinkSetup> setup,
                           platform::OwnedSocket socket, uint64_t number);

/// The `can` list of the hello answer.
Json host_can_list(bool agent);
/// {"id": id, "name": name}
Json computer_json(std::string_view id, std::string_view name);
/// The `not_yet_built` refusal of an operation no handler knows, as a JSON value.
Json request_unknown_refusal(std::string_view op);

/// Takes in the hook events; when any were kept, tells the run-change notifier that all
/// runs may have changed and pushes {"push":"hooks","run":0} to every connection.
void hook_events_take(const HostLinkSetup& setup, HostConnList& connections);

}  // namespace tv
