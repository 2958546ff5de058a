// A private session bus and keyring for the tests: dbus-daemon with a configuration of our
// own (no service activation, so nothing but the keyring we start can answer), and
// gnome-keyring-daemon in the foreground, its login keyring created and unlocked with a
// password on standard input.
#include "tests/support/keyring.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/vault.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

extern char** environ;

namespace tv::test {

namespace {

/// Starts a child with the argument vector and environment; it is ended when this process
/// ends. -1 when it could not be started.
pid_t spawn(const std::string& path, const std::vector<std::string>& args,
            const std::vector<std::string>* env, int in_fd, int out_fd, int err_fd) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  // A child that dies early must not take the test process with it through SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  // In the child: only async-signal-safe calls until exec.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  if (in_fd >= 0) dup2(in_fd, 0);
  if (out_fd >= 0) dup2(out_fd, 1);
  if (err_fd >= 0) dup2(err_fd, 2);
  execve(path.c_str(), argv.data(), env ? envp.data() : environ);
  _exit(127);
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (wait_until([pid] { return waitpid(pid, nullptr, WNOHANG) == pid; }, std::chrono::seconds(2),
                 std::chrono::milliseconds(20)))
    return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

/// Reads one line from the descriptor, waiting at most `ms` in all.
std::string read_line(int fd, int ms) {
  std::string line;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (line.find('\n') == std::string::npos) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  auto nl = line.find('\n');
  return nl == std::string::npos ? std::string() : line.substr(0, nl);
}

class Keyring {
 public:
  Keyring() { start(); }
  ~Keyring() {
    stop(keyring_pid_);
    stop(bus_pid_);
  }

  std::expected<std::string, std::string> result() const {
    if (!error_.empty()) return std::unexpected(error_);
    return address_;
  }

 private:
  void start() {
    std::string bus_program = find_program("dbus-daemon");
    std::string keyring_program = find_program("gnome-keyring-daemon");
    if (bus_program.empty()) return fail_with("dbus-daemon is not installed (package dbus)");
    if (keyring_program.empty())
      return fail_with("gnome-keyring-daemon is not installed (package gnome-keyring)");

    const std::string& root = dir_.path();
    std::string home = root + "/home", run = root + "/run";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(run);
    chmod(run.c_str(), 0700);
    write_file(root + "/bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:dir=" +
                   root +
                   "</listen>\n"
                   "  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n"
                   "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                   "    <allow eavesdrop=\"true\"/>\n"
                   "    <allow own=\"*\"/>\n"
                   "  </policy>\n"
                   "</busconfig>\n");
    std::string log = root + "/daemons.log";
    int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

    int addr_pipe[2];
    if (pipe2(addr_pipe, O_CLOEXEC) != 0) return fail_with("cannot make a pipe");
    bus_pid_ = spawn(bus_program,
                     {"dbus-daemon", "--config-file=" + root + "/bus.conf", "--nofork", "--nopidfile",
                      "--print-address=1"},
                     nullptr, -1, addr_pipe[1], log_fd);
    close(addr_pipe[1]);
    address_ = read_line(addr_pipe[0], 10000);
    close(addr_pipe[0]);
    if (bus_pid_ < 0 || address_.empty()) {
      close(log_fd);
      return fail_with("the private session bus did not start: " + read_file(log));
    }

    std::vector<std::string> env = {"HOME=" + home,
                                    "XDG_DATA_HOME=" + home + "/.local/share",
                                    "XDG_CONFIG_HOME=" + home + "/.config",
                                    "XDG_CACHE_HOME=" + home + "/.cache",
                                    "XDG_RUNTIME_DIR=" + run,
                                    "DBUS_SESSION_BUS_ADDRESS=" + address_,
                                    "LANG=C.UTF-8"};
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    int pw_pipe[2];
    if (pipe2(pw_pipe, O_CLOEXEC) != 0) return fail_with("cannot make a pipe");
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    keyring_pid_ =
        spawn(keyring_program, {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
              &env, pw_pipe[0], null_fd, log_fd);
    close(pw_pipe[0]);
    close(null_fd);
    close(log_fd);
    // The password that creates and unlocks the login keyring; the daemon reads to the end.
    static const char kPassword[] = "tollivane-test";
    if (write(pw_pipe[1], kPassword, sizeof kPassword - 1) < 0) { /* the wait below reports it */
    }
    close(pw_pipe[1]);
    if (keyring_pid_ < 0) return fail_with("gnome-keyring-daemon did not start");

    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    // Ready once the service answers and a lookup goes through.
    const bool ready = wait_until(
        [] {
          auto vault = platform::vault_open_secret_service();
          return vault && vault->present() && vault->read("Tollivane/ready-probe");
        },
        std::chrono::seconds(20), std::chrono::milliseconds(50));
    if (ready) return;
    fail_with("the keyring did not answer on the private bus: " + read_file(log));
  }

  void fail_with(std::string why) { error_ = std::move(why); }

  TempDir dir_;  // declared first: removed after the daemons have stopped
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  std::string address_;
  std::string error_;
};

}  // namespace

std::expected<std::string, std::string> private_keyring() {
  static Keyring keyring;
  return keyring.result();
}

std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t at = 0;
  while (at <= dirs.size()) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(at, end - at) + "/" + name;
    if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return {};
}

ProgramRun run_program(const std::vector<std::string>& argv, const std::string& input) {
  ProgramRun result;
  std::string path = find_program(argv.at(0));
  if (path.empty()) return result;
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return result;
  }
  pid_t pid = spawn(path, argv, nullptr, in_pipe[0], out_pipe[1], -1);
  close(in_pipe[0]);
  close(out_pipe[1]);
  // Inputs are small; the pipe holds them while the program starts.
  if (!input.empty() && write(in_pipe[1], input.data(), input.size()) < 0) { /* the exit code tells */
  }
  close(in_pipe[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
  close(out_pipe[0]);
  if (pid < 0) return result;
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace tv::test
