// Loopback TCP on Linux (POSIX sockets).
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace tv::platform {

namespace {

std::unexpected<Error> sys_fail(int err) {
  return std::unexpected(Error(std::system_category().message(err)));
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

OwnedSocket& OwnedSocket::operator=(OwnedSocket&& o) noexcept {
  if (this != &o) {
    socket_close(handle_);
    handle_ = o.release();
  }
  return *this;
}

SocketHandle OwnedSocket::release() {
  SocketHandle h = handle_;
  handle_ = kNoSocket;
  return h;
}

Result<OwnedSocket> tcp_connect_loopback(uint16_t port, int timeout_ms) {
  OwnedSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return sys_fail(errno);
  sockaddr_in addr = loopback(port);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return sys_fail(errno);
    pollfd p{s.get(), POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, timeout_ms);
    while (n < 0 && errno == EINTR);
    if (n < 0) return sys_fail(errno);
    if (n == 0) return sys_fail(ETIMEDOUT);
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return sys_fail(errno);
    if (err != 0) return sys_fail(err);
  }
  // Reads and writes block from here on; limits are set per read where wanted.
  int flags = ::fcntl(s.get(), F_GETFL);
  if (flags < 0 || ::fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return sys_fail(errno);
  return s;
}

Result<OwnedSocket> tcp_listen_loopback(uint16_t port) {
  OwnedSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return sys_fail(errno);
  sockaddr_in addr = loopback(port);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return sys_fail(errno);
  if (::listen(s.get(), SOMAXCONN) != 0) return sys_fail(errno);
  return s;
}

Result<uint16_t> socket_local_port(SocketHandle socket) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return sys_fail(errno);
  return ntohs(addr.sin_port);
}

Result<OwnedSocket> socket_accept(SocketHandle listener) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return OwnedSocket(fd);
    if (errno != EINTR) return sys_fail(errno);
  }
}

Result<void> socket_no_delay(SocketHandle socket) {
  int on = 1;
  if (::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return sys_fail(errno);
  return {};
}

Result<void> socket_receive_timeout(SocketHandle socket, int timeout_ms) {
  timeval tv{};
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return sys_fail(errno);
  return {};
}

Result<void> socket_send_timeout(SocketHandle socket, int timeout_ms) {
  timeval tv{};
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  if (::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return sys_fail(errno);
  return {};
}

Result<std::optional<OwnedSocket>> socket_accept_wait(SocketHandle listener, int timeout_ms) {
  pollfd p{listener, POLLIN, 0};
  int n = ::poll(&p, 1, timeout_ms);
  if (n < 0) {
    if (errno == EINTR) return std::optional<OwnedSocket>();
    return sys_fail(errno);
  }
  if (n == 0) return std::optional<OwnedSocket>();
  // The listener itself blocks, so a connection that vanished between the poll and the
  // accept must not leave us waiting: accept without blocking.
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
      return std::optional<OwnedSocket>();
    return sys_fail(errno);
  }
  OwnedSocket s(fd);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return sys_fail(errno);
  return std::optional<OwnedSocket>(std::move(s));
}

Result<OwnedSocket> socket_duplicate(SocketHandle socket) {
  int fd = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return sys_fail(errno);
  return OwnedSocket(fd);
}

Result<size_t> socket_read(SocketHandle socket, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::recv(socket, buffer, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // SO_RCVTIMEO running out shows as EAGAIN; say what it means.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return sys_fail(ETIMEDOUT);
    return sys_fail(errno);
  }
}

Result<void> socket_send_all(SocketHandle socket, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_fail(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace tv::platform
