// SIGTERM and SIGINT through a self-pipe: the handler only writes one byte (safe inside a
// signal handler); a thread of its own reads the pipe and runs the caller's function.
#include "platform/stop_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/thread_name.h"

namespace tv::platform {

namespace {

std::atomic<int> g_pipe_write{-1};
std::atomic<bool> g_watching{false};

void on_signal(int) {
  int saved = errno;
  int fd = g_pipe_write.load(std::memory_order_relaxed);
  if (fd >= 0) {
    char byte = 1;
    // A full pipe already holds a request; losing this byte changes nothing.
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

Result<void> stop_signal_watch(std::function<void()> on_stop) {
  if (g_watching.exchange(true)) return fail("the stop signals are already watched");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    g_watching = false;
    return std::unexpected(Error("cannot watch the stop signals", std::strerror(errno)));
  }
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  g_pipe_write = fds[1];
  try {
    std::thread([read_fd = fds[0], on_stop = std::move(on_stop)] {
      thread_name_set("tollivane-signals");
      for (;;) {
        char byte;
        ssize_t n = ::read(read_fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        on_stop();
      }
    }).detach();
  } catch (const std::system_error& e) {
    g_pipe_write = -1;
    ::close(fds[0]);
    ::close(fds[1]);
    g_watching = false;
    return std::unexpected(Error("cannot watch the stop signals", e.what()));
  }
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  return {};
}

}  // namespace tv::platform
