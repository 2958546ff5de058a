// Process liveness by the null signal.
#include "platform/process_alive.h"

#include <cerrno>
#include <climits>
#include <csignal>

namespace tv::platform {

bool process_alive(uint32_t pid) {
  // kill() treats 0 and negative ids as process groups: never let a record's pid reach it as one.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;  // exists, but belongs to someone else
}

}  // namespace tv::platform
