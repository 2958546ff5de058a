// Detached starts: the program runs in a session of its own (setsid), as the grandchild of
// this process, so it is not this process's child, gets no signal when this process ends
// and leaves no zombie behind. A close-on-exec pipe carries an exec failure back.
#include "platform/detached.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/process.h"

extern char** environ;

namespace tv::platform {

namespace {

// Only async-signal-safe calls from here on: the parent may have many threads.
[[noreturn]] void detached_grandchild_exec(const char* program, char* const* argv, int report_fd) {
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
  }
  // Every other descriptor stays behind, except the report pipe (closed by the exec).
  bool ranged = report_fd < 3 || ((report_fd == 3 || ::syscall(SYS_close_range, 3u, unsigned(report_fd - 1), 0u) == 0) &&
                                   ::syscall(SYS_close_range, unsigned(report_fd + 1), ~0u, 0u) == 0);
  if (!ranged)
    for (int fd = 3; fd < 65536; ++fd)
      if (fd != report_fd) ::close(fd);
  ::execve(program, argv, environ);
  int e = errno;
  ssize_t unused = ::write(report_fd, &e, sizeof e);
  (void)unused;
  ::_exit(127);
}

}  // namespace

Result<void> process_start_detached(const std::string& program, const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("no arguments for ", program);
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(system_error_text(errno));
  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(system_error_text(e));
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      int e = errno;
      ssize_t unused = ::write(report[1], &e, sizeof e);
      (void)unused;
      ::_exit(127);
    }
    if (grandchild > 0) ::_exit(0);
    detached_grandchild_exec(program.c_str(), cargv.data(), report[1]);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int e = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e)) return fail(system_error_text(e));
  return {};
}

}  // namespace tv::platform
