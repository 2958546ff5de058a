// Jobs on Linux: every child gets a process group of its own, led by the child, which is
// ended as a group. The child stays uncollected (a zombie once it ended) until its Job is
// dropped, so its pid, and with it the group id, cannot be reused while anyone may still
// signal the group.
//
// Children are forked by one thread that lives as long as the program ("tollivane-spawn"):
// PR_SET_PDEATHSIG fires when the thread that forked the child ends, not the process, and
// requests often come from short-lived threads. So a child receives SIGKILL exactly when
// the engine ends. Its own descendants are not reached that way (Linux has no cheap
// equivalent); they end with the job when it is dropped or terminated.
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
// This glibc's header lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/thread_name.h"

extern char** environ;

namespace tv::platform {

std::string system_error_text(int error_number) { return std::system_category().message(error_number); }

// ---- descriptors ----

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);  // the descriptor is gone even when close reports EINTR
  fd_ = -1;
}

Result<void> UniqueFd::write_all(std::string_view bytes) const {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<WakePipe> WakePipe::make() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(system_error_text(errno));
  WakePipe p;
  p.read_ = UniqueFd(fds[0]);
  p.write_ = UniqueFd(fds[1]);
  return p;
}

void WakePipe::wake() const {
  char byte = 1;
  // A full pipe is signalled already.
  [[maybe_unused]] ssize_t n = ::write(write_.get(), &byte, 1);
}

Result<void> fd_nonblocking_set(const UniqueFd& fd) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(system_error_text(errno));
  return {};
}

Result<size_t> fd_write_or_wake(const UniqueFd& fd, std::string_view bytes, const WakePipe& wake) {
  for (;;) {
    pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {wake.wait_fd(), POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    if (fds[1].revents & POLLIN) return size_t{0};
    if (fds[0].revents & (POLLERR | POLLNVAL)) return fail(system_error_text(EPIPE));
    if (bytes.empty()) return size_t{0};
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(system_error_text(errno));
    }
    if (n > 0) return static_cast<size_t>(n);
  }
}

Result<size_t> UniqueFd::read_some(char* buffer, size_t size) const {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(system_error_text(errno));
  }
}

// ---- /proc ----

namespace {

struct ProcEntry {
  int pid = 0;
  int ppid = 0;
  int pgrp = 0;
  char state = '?';
  uint64_t ticks = 0;  // user + system, own and collected children
  std::string comm;
};

std::string small_file_read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Reads /proc/<pid>/stat. The program's name sits in parentheses and may itself hold
// spaces and parentheses, so the fields are read after the last ")".
bool proc_stat_read(int pid, ProcEntry& e) {
  std::string text = small_file_read("/proc/" + std::to_string(pid) + "/stat");
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  e.pid = pid;
  e.comm = text.substr(open + 1, close - open - 1);
  // Fields from the 3rd on: state ppid pgrp session tty tpgid flags minflt cminflt majflt
  // cmajflt utime stime cutime cstime ...
  std::vector<std::string_view> fields;
  std::string_view rest(text);
  rest.remove_prefix(close + 1);
  while (!rest.empty() && fields.size() < 15) {
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (fields.size() < 15) return false;
  auto num = [](std::string_view s) { return std::strtoll(std::string(s).c_str(), nullptr, 10); };
  e.state = fields[0].empty() ? '?' : fields[0][0];
  e.ppid = static_cast<int>(num(fields[1]));
  e.pgrp = static_cast<int>(num(fields[2]));
  for (size_t i = 11; i <= 14; ++i) e.ticks += static_cast<uint64_t>(std::max<long long>(0, num(fields[i])));
  return true;
}

std::vector<ProcEntry> proc_scan() {
  std::vector<ProcEntry> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* d = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    ProcEntry e;
    if (proc_stat_read(static_cast<int>(pid), e)) out.push_back(std::move(e));
  }
  ::closedir(dir);
  return out;
}

// The processes of the job led by `leader`: the leader, every member of its group, and
// every descendant of those (found through parent links), leader first, then in the order
// of a walk from the group down.
std::vector<ProcEntry> job_tree(int leader) {
  std::vector<ProcEntry> all = proc_scan();
  std::unordered_map<int, std::vector<size_t>> children;
  for (size_t i = 0; i < all.size(); ++i) children[all[i].ppid].push_back(i);
  std::vector<size_t> order;
  std::unordered_set<int> seen;
  auto take = [&](size_t i) {
    if (seen.insert(all[i].pid).second) order.push_back(i);
  };
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].pid == leader) take(i);
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].pgrp == leader) take(i);
  for (size_t k = 0; k < order.size(); ++k) {
    auto it = children.find(all[order[k]].pid);
    if (it == children.end()) continue;
    for (size_t c : it->second) take(c);
  }
  std::vector<ProcEntry> out;
  out.reserve(order.size());
  for (size_t i : order) out.push_back(std::move(all[i]));
  return out;
}

bool is_ended(const ProcEntry& e) { return e.state == 'Z' || e.state == 'X' || e.state == 'x'; }

std::string image_name(const ProcEntry& e) {
  char buf[PATH_MAX];
  std::string link = "/proc/" + std::to_string(e.pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return e.comm;
  std::string path(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---- jobs ----

Job::~Job() { close(); }

Job::Job(Job&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), pidfd_(std::exchange(other.pidfd_, -1)) {}

Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    close();
    pid_ = std::exchange(other.pid_, 0);
    pidfd_ = std::exchange(other.pidfd_, -1);
  }
  return *this;
}

void Job::close() {
  if (valid()) {
    (void)terminate();
    // Collect the program; SIGKILL makes this prompt.
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED) < 0 &&
           errno == EINTR) {
    }
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  pid_ = 0;
  pidfd_ = -1;
}

Result<void> Job::terminate() const {
  // kill(0) and kill(-1) would reach this program's own group or every process.
  if (!valid()) return fail("no job");
  std::vector<ProcEntry> tree = job_tree(pid_);
  int group_error = ::kill(-pid_, SIGKILL) == 0 ? 0 : errno;
  // The program itself may have left its group; the pidfd cannot name another process.
  (void)::pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0);
  // Members of the group are ended one by one too: one that leaves the group between the
  // scan and the group's signal (setsid) would escape both otherwise.
  for (const ProcEntry& e : tree)
    if (e.pid != pid_ && !is_ended(e)) (void)::kill(e.pid, SIGKILL);
  if (group_error != 0 && group_error != ESRCH) return fail(system_error_text(group_error));
  return {};
}

std::vector<JobProcess> Job::processes() const {
  std::vector<JobProcess> out;
  if (!valid()) return out;
  for (const ProcEntry& e : job_tree(pid_))
    if (!is_ended(e)) out.push_back(JobProcess{image_name(e), static_cast<uint32_t>(e.pid)});
  return out;
}

std::chrono::nanoseconds Job::cpu_time() const {
  if (!valid()) return {};
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return {};
  uint64_t ticks = 0;
  for (const ProcEntry& e : job_tree(pid_)) ticks += e.ticks;
  return std::chrono::nanoseconds(static_cast<int64_t>(ticks * (1'000'000'000ULL / static_cast<uint64_t>(hz))));
}

ProcessExit ProcessWatch::wait() const {
  if (!pidfd_.valid()) return {};
  siginfo_t info{};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOWAIT) == 0)
      break;
    if (errno != EINTR) return {};
  }
  if (info.si_code == CLD_EXITED) return {true, info.si_status};
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return {true, 128 + info.si_status};
  return {};
}

// ---- starting ----

namespace {

struct ChildSetup {
  int input = -1;   // read end of the program's standard input
  int output = -1;  // write end of its standard output
  int error = -1;   // write end of its standard error
  int status = -1;  // write end of the start report (close-on-exec)
  pid_t parent = 0;
  const char* program = nullptr;
  const char* folder = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
};

// Tells the parent why the child could not run the program, and ends the child.
[[noreturn]] void child_report(int status_fd, int err) {
  (void)!::write(status_fd, &err, sizeof err);
  ::_exit(127);
}

// Runs in the forked child of a threaded program: async-signal-safe calls only.
[[noreturn]] void child_run(const ChildSetup& s) {
  auto report = [&](int err) { child_report(s.status, err); };
  if (::setpgid(0, 0) != 0) report(errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report(errno);
  // The engine may have ended before the line above took effect. Reported like any other
  // failure before the exec, so the start is never mistaken for a program that ran.
  if (::getppid() != s.parent) report(ESRCH);
  // Move the pipe ends above 2 first, so none is overwritten by another's dup2.
  int in = ::fcntl(s.input, F_DUPFD_CLOEXEC, 3);
  int out = ::fcntl(s.output, F_DUPFD_CLOEXEC, 3);
  int err = ::fcntl(s.error, F_DUPFD_CLOEXEC, 3);
  if (in < 0 || out < 0 || err < 0) report(errno);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) report(errno);
  if (::chdir(s.folder) != 0) report(errno);
  // Ignored signals (SIGPIPE in the engine) stay ignored across exec unless reset.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Descriptors that some library opened without close-on-exec do not reach the program.
  (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(s.program, s.argv, s.envp);
  child_report(s.status, errno);
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> pipe_make() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(system_error_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

struct Spawner {
  struct Task {
    const SpawnRequest* request;
    std::promise<Result<Spawned>> done;
  };

  std::mutex lock;
  std::condition_variable wake;
  std::deque<Task*> tasks;
  bool running = false;

  // Never destroyed: the thread outlives every static destructor.
  static Spawner& get() {
    static Spawner* s = new Spawner();
    return *s;
  }

  Result<Spawned> run(const SpawnRequest& request) {
    Task task{&request, {}};
    auto result = task.done.get_future();
    {
      std::lock_guard g(lock);
      if (!running) {
        try {
          std::thread([this] { loop(); }).detach();
        } catch (const std::system_error& e) {
          return fail("the thread that starts programs could not be started: ", e.what());
        }
        running = true;
      }
      tasks.push_back(&task);
    }
    wake.notify_one();
    return result.get();
  }

  [[noreturn]] void loop() {
    thread_name_set("tollivane-spawn");
    // Signals go to other threads; a handler never runs in a child before its exec.
    sigset_t all;
    sigfillset(&all);
    (void)::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    for (;;) {
      Task* task = nullptr;
      {
        std::unique_lock g(lock);
        wake.wait(g, [&] { return !tasks.empty(); });
        task = tasks.front();
        tasks.pop_front();
      }
      task->done.set_value(spawn_now(*task->request));
    }
  }

  static Result<Spawned> spawn_now(const SpawnRequest& r) {
    if (r.argv.empty()) return fail("no program name");
    bool nul = has_nul(r.program) || has_nul(r.folder);
    for (const auto& a : r.argv) nul = nul || has_nul(a);
    for (const auto& e : r.env) nul = nul || has_nul(e);
    if (nul) return fail("a path, argument or environment entry holds a NUL byte");

    std::vector<char*> argv, envp;
    for (const auto& a : r.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : r.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    auto in = pipe_make();
    if (!in) return std::unexpected(in.error());
    auto out = pipe_make();
    if (!out) return std::unexpected(out.error());
    auto err = pipe_make();
    if (!err) return std::unexpected(err.error());
    auto status = pipe_make();
    if (!status) return std::unexpected(status.error());

    ChildSetup setup;
    setup.input = in->read.get();
    setup.output = out->write.get();
    setup.error = err->write.get();
    setup.status = status->write.get();
    setup.parent = ::getpid();
    setup.program = r.program.c_str();
    setup.folder = r.folder.c_str();
    setup.argv = argv.data();
    setup.envp = envp.data();

    pid_t pid = ::fork();
    if (pid < 0) return fail(system_error_text(errno));
    if (pid == 0) child_run(setup);

    in->read.reset();
    out->write.reset();
    err->write.reset();
    status->write.reset();

    // The child is ours and nobody else collects it, so the pid still names it here.
    int pidfd = ::pidfd_open(pid, 0);
    int pidfd_error = errno;

    int child_error = 0;
    ssize_t n;
    do {
      n = ::read(status->read.get(), &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);

    if (pidfd < 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return fail(system_error_text(pidfd_error));
    }
    Job job;
    job.pid_ = pid;
    job.pidfd_ = pidfd;
    if (n == static_cast<ssize_t>(sizeof child_error)) {
      return fail(system_error_text(child_error));  // the Job collects the child
    }
    int watch_fd = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 3);
    if (watch_fd < 0) return fail(system_error_text(errno));

    Spawned s;
    s.job = std::move(job);
    s.watch = ProcessWatch(UniqueFd(watch_fd));
    s.input = std::move(in->write);
    s.output = std::move(out->read);
    s.error = std::move(err->read);
    s.pid = static_cast<uint32_t>(pid);
    return s;
  }
};

Result<Spawned> process_spawn(const SpawnRequest& request) { return Spawner::get().run(request); }

Result<void> process_continue(uint32_t pid) {
  if (pid <= 1 || pid > static_cast<uint32_t>(INT_MAX)) return fail(system_error_text(ESRCH));
  if (::kill(static_cast<pid_t>(pid), SIGCONT) != 0) return fail(system_error_text(errno));
  return {};
}

void sigpipe_ignore() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::vector<std::pair<std::string, std::string>> environment_pairs() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.size() < 2 || entry[0] == '=') continue;
    size_t eq = entry.find('=', 1);
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

bool file_executable(const std::string& path) {
  return !has_nul(path) && ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace tv::platform
