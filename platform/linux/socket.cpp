// Stream socket operations on Linux.
#include "platform/socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tv::platform {

bool socket_write_all(SocketHandle socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that closed gives EPIPE instead of ending the process.
    ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void socket_shutdown(SocketHandle socket) {
  if (socket >= 0) (void)::shutdown(socket, SHUT_RDWR);
}

void socket_close(SocketHandle socket) {
  if (socket >= 0) (void)::close(socket);
}

}  // namespace tv::platform
