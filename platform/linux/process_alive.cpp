// Process liveness by the null signal; the program of a process from /proc; holds on a
// process through a pidfd, which names that process and no later one with its id.
#include "platform/process_alive.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>

#include "platform/process.h"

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

ProcessHold::~ProcessHold() {
  if (fd_ >= 0) ::close(fd_);
}

ProcessHold& ProcessHold::operator=(ProcessHold&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    pid_ = std::exchange(other.pid_, 0);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<ProcessHold> ProcessHold::copy() const {
  ProcessHold other;
  if (fd_ < 0) return other;
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error(system_error_text(errno)));
  other.pid_ = pid_;
  other.fd_ = fd;
  return other;
}

bool ProcessHold::ended_within(std::chrono::milliseconds limit) const {
  if (fd_ < 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), INT_MAX))));
    if (n > 0) return true;  // readable (or an error on the descriptor): the process ended
    if (n == 0) return false;
    if (errno != EINTR) return true;
  }
}

Result<void> ProcessHold::kill_group() const {
  if (fd_ < 0 || ended_within(std::chrono::milliseconds(0))) return {};
  // The group first, while its leader is known to run: its id is then still this
  // process's and cannot have been given to another group.
  if (::getpgid(static_cast<pid_t>(pid_)) == static_cast<pid_t>(pid_)) (void)::kill(-static_cast<pid_t>(pid_), SIGKILL);
  if (::pidfd_send_signal(fd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
    return std::unexpected(Error(system_error_text(errno)));
  return {};
}

Result<ProcessHold> process_hold(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return std::unexpected(Error("not a process id"));
  int fd = ::pidfd_open(static_cast<pid_t>(pid), 0);
  if (fd < 0) return std::unexpected(Error(system_error_text(errno)));
  ProcessHold hold;
  hold.pid_ = pid;
  hold.fd_ = fd;
  return hold;
}

}  // namespace tv::platform
