// Loopback TCP for the host link: connecting with a time limit, listening, socket options
// and reads and writes that report the system's error text. Builds on the handle type of
// platform/socket.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/error.h"
#include "platform/socket.h"

namespace tv::platform {

/// Owns a socket handle and closes it when dropped.
class OwnedSocket {
 public:
  OwnedSocket() = default;
  explicit OwnedSocket(SocketHandle handle) : handle_(handle) {}
  ~OwnedSocket() { socket_close(handle_); }
  OwnedSocket(OwnedSocket&& o) noexcept : handle_(o.release()) {}
  OwnedSocket& operator=(OwnedSocket&& o) noexcept;
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;

  SocketHandle get() const { return handle_; }
  bool valid() const { return handle_ != kNoSocket; }
  /// Gives up ownership without closing.
  SocketHandle release();

 private:
  SocketHandle handle_ = kNoSocket;
};

/// Connects to 127.0.0.1 at the port, giving up after `timeout_ms`. The handle is not
/// inherited by child programs. The error names the system's reason.
Result<OwnedSocket> tcp_connect_loopback(uint16_t port, int timeout_ms);
/// A listening socket on 127.0.0.1 (port 0: any free port), not inherited by children.
Result<OwnedSocket> tcp_listen_loopback(uint16_t port);
/// The local port a socket is bound to.
Result<uint16_t> socket_local_port(SocketHandle socket);
/// Waits for the next connection on a listening socket.
Result<OwnedSocket> socket_accept(SocketHandle listener);

/// Turns Nagle's algorithm off.
Result<void> socket_no_delay(SocketHandle socket);
/// Limits how long one read waits; 0 removes the limit.
Result<void> socket_receive_timeout(SocketHandle socket, int timeout_ms);
/// Limits how long one write waits; 0 removes the limit.
Result<void> socket_send_timeout(SocketHandle socket, int timeout_ms);
/// Waits up to `timeout_ms` for the next connection on a listening socket; absent when
/// none came in that time. The accepted socket blocks and is not inherited by children.
Result<std::optional<OwnedSocket>> socket_accept_wait(SocketHandle listener, int timeout_ms);
/// A second handle on the same connection, not inherited by children.
Result<OwnedSocket> socket_duplicate(SocketHandle socket);

/// Reads what is there (at most `size` bytes), waiting for at least one; 0 at the end of
/// the stream. A receive limit that runs out is an error ("Connection timed out").
Result<size_t> socket_read(SocketHandle socket, char* buffer, size_t size);
/// Writes all bytes; the error names the system's reason. Never raises a signal.
Result<void> socket_send_all(SocketHandle socket, std::string_view bytes);

}  // namespace tv::platform
