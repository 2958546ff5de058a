// Process liveness by the null signal; the program of a process from /proc.
#include "platform/process_alive.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>

namespace tv::platform {

namespace {

std::optional<std::string> exe_link_read(const std::string& link) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  // A program file replaced (say by an update) while the process runs reads so.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

}  // namespace

bool process_alive(uint32_t pid) {
  // kill() treats 0 and negative ids as process groups: never let a record's pid reach it as one.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;  // exists, but belongs to someone else
}

std::optional<std::string> process_program_path(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return std::nullopt;
  return exe_link_read("/proc/" + std::to_string(pid) + "/exe");
}

std::optional<std::string> own_program_path() { return exe_link_read("/proc/self/exe"); }

}  // namespace tv::platform
