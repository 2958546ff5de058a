// The few socket operations the engine host needs on a connected stream socket, so that
// callers never touch the system's socket interface directly.
#pragma once

#include <string_view>

namespace tv::platform {

/// A connected stream socket as the system names it (a file descriptor here).
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;

/// Writes all bytes, retrying after interruptions. False when the connection failed; a
/// peer that went away never raises a signal.
bool socket_write_all(SocketHandle socket, std::string_view bytes);
/// Shuts the connection down in both directions; blocked readers and writers return.
void socket_shutdown(SocketHandle socket);
/// Releases the handle.
void socket_close(SocketHandle socket);

}  // namespace tv::platform
