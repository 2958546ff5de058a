// One accepted connection of the engine host: who is on the other end (a local caller, a
// paired computer or a paired phone) and the writing side, a bounded queue of lines that
// the connection's own thread "host-say-N" writes to the socket. Every answer and push
// line leaves through conn_send_line, so a slow or vanished reader never blocks a request
// thread or the event sink.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/error.h"
#include "platform/socket.h"

namespace tv {

/// The 32-byte static key of a paired computer or phone on the peer line.
using PeerKey = std::array<uint8_t, 32>;

class HostConnection {
 public:
  /// Lines that may wait in the queue; one more closes the connection.
  static constexpr size_t kQueueLines = 4096;

  /// Takes over the connected socket and starts the thread "host-say-<number>" that
  /// writes queued lines. `peer_key` is absent for a local caller. When the thread
  /// cannot start, the socket is closed and the error names why.
  static Result<std::shared_ptr<HostConnection>> start(platform::SocketHandle socket, uint64_t number,
                                                       std::optional<PeerKey> peer_key = std::nullopt,
                                                       bool phone = false);
  /// Closes the queue; the writing thread writes what is queued, then closes the socket.
  ~HostConnection();
  HostConnection(const HostConnection&) = delete;
  HostConnection& operator=(const HostConnection&) = delete;

  /// The socket, for the connection's reader. Stays open while this object lives.
  platform::SocketHandle socket() const;
  uint64_t number() const { return number_; }
  /// The paired key the connection came from; absent for a local caller.
  const std::optional<PeerKey>& peer_key() const { return peer_key_; }
  /// Set when the peer is a paired phone.
  bool phone() const { return phone_; }
  /// Whether the queue still takes lines (false once it was closed).
  bool open() const;
  /// Shuts the socket down in both directions: the reader sees the end, the writer stops.
  void shutdown();

  struct Shared;

 private:
  friend bool conn_send_line(HostConnection& conn, std::string_view line);
  HostConnection(std::shared_ptr<Shared> shared, uint64_t number, std::optional<PeerKey> peer_key, bool phone);

  std::shared_ptr<Shared> shared_;
  uint64_t number_;
  std::optional<PeerKey> peer_key_;
  bool phone_;
};

/// Queues one line (given without its line end) for the connection's writer. False when
/// the line was dropped: the queue was already closed, or it was full or its writer gone,
/// in which case the queue is closed and the socket shut down. Never blocks on the socket.
bool conn_send_line(HostConnection& conn, std::string_view line);

}  // namespace tv
