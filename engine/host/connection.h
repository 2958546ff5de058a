// One open connection of the engine host (a local studio, a paired computer or a paired
// phone) and the list of them. Each connection writes through a bounded queue of lines
// that its own thread "host-say-N" writes out, so every answer and push line leaves
// through conn_send_line and a slow or vanished reader never blocks a request thread or
// the event sink.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "platform/net.h"

namespace tv {

/// The 32-byte static key of a paired computer or phone on the peer line.
using PeerKey = std::array<uint8_t, 32>;

/// Starts a thread running `body`; the error says why it could not start.
using ThreadStarter = std::function<Result<void>(std::string name, std::function<void()> body)>;
/// The usual starter: a detached std::thread that names itself `name`, counted among the
/// engine's threads (engine_threads) and guarded against what escapes `body`.
Result<void> thread_start_detached(std::string name, std::function<void()> body);

/// Where a connection's lines are written: the socket itself for a local connection, the
/// encrypted line for another computer or a phone.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  /// Writes the whole line and flushes it; false when the connection failed.
  virtual bool write_line(std::string_view line) = 0;
};
/// Writes straight to the socket, which it closes when dropped.
std::unique_ptr<LineWriter> socket_line_writer(platform::OwnedSocket socket);

class HostConn {
 public:
  /// Lines that may wait in the queue; one more closes the connection.
  static constexpr size_t kQueueLines = 4096;

  /// Drops the sender: the writer writes what is queued, then stops.
  ~HostConn();
  HostConn(const HostConn&) = delete;
  HostConn& operator=(const HostConn&) = delete;

  /// Names the connection's threads, its trace lines and its entry in the list.
  uint64_t number() const { return number_; }
  /// The paired key the connection came from; absent for a local caller.
  const std::optional<PeerKey>& peer() const { return peer_; }
  /// Set when the peer is a paired phone.
  bool phone() const { return phone_; }
  /// Whether the record still has its sender (false once the writer is gone or the
  /// connection was shut down).
  bool open() const;
  /// Drops the sender and shuts the connection down in both directions: the reader sees
  /// the end, the writer stops.
  void shutdown();

  struct Queue;

 private:
  friend std::shared_ptr<HostConn> host_say_start(uint64_t, std::unique_ptr<LineWriter>, platform::OwnedSocket,
                                                  std::optional<PeerKey>, bool, const ThreadStarter&);
  friend bool conn_send_line(HostConn& conn, std::string_view line);
  HostConn(uint64_t number, std::optional<PeerKey> peer, bool phone, platform::OwnedSocket shutdown);

  uint64_t number_;
  std::optional<PeerKey> peer_;
  bool phone_;
  mutable std::mutex sender_lock_;
  std::shared_ptr<Queue> sender_;   // null once dropped
  platform::OwnedSocket shutdown_;  // used only to shut the connection down
};

/// Makes the record and starts its writer thread "host-say-<number>" on `writer`.
/// `shutdown` is a further handle of the same connection (may be invalid: then the
/// connection cannot be shut down from here). When the thread cannot start, the record
/// is returned without a sender and the connection is shut down.
std::shared_ptr<HostConn> host_say_start(uint64_t number, std::unique_ptr<LineWriter> writer,
                                         platform::OwnedSocket shutdown, std::optional<PeerKey> peer = std::nullopt,
                                         bool phone = false, const ThreadStarter& start = nullptr);

/// Queues one line (given without its line end) for the connection's writer. False when
/// the line was dropped: the record had no sender, or the queue was full or its writer
/// gone, in which case the sender is dropped and the connection shut down. Never blocks
/// on the network.
bool conn_send_line(HostConn& conn, std::string_view line);

/// The engine's open connections, shared by the accept threads, the serving threads, the
/// event sink and the run-change notifier. The lock is held only to add, remove or copy
/// entries, never while a line is queued.
class HostConnList {
 public:
  void add(std::shared_ptr<HostConn> conn);
  /// Removes every entry with that number; the others keep their order.
  void remove(uint64_t number);
  /// New references to every connection, in list order.
  std::vector<std::shared_ptr<HostConn>> snapshot() const;
  /// Same, only the connections made from this computer (no peer key).
  std::vector<std::shared_ptr<HostConn>> local_snapshot() const;
  size_t size() const;
  /// Shuts every listed connection down (their readers see the end); the list stays.
  void shutdown_all();

 private:
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<HostConn>> conns_;
};

/// Queues the line (without its line end) on every listed connection; one that cannot
/// take it does not stop the others. Never waits.
void lines_push_all(HostConnList& list, std::string_view line);
/// Sends {"push": event} to every connection made from this computer.
void local_lines_push(HostConnList& list, std::string_view event);

}  // namespace tv
