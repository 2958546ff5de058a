// The child program runner: start in a job, two pipe readers that cut lines, and a waiter
// that reports the end once.
#include "engine/proc/child.h"

#include <system_error>
#include <thread>

#include "engine/base/text.h"
#include "platform/thread_name.h"

namespace tv {

namespace {

constexpr size_t kReadSize = 65536;
constexpr auto kDrainWait = std::chrono::milliseconds(300);

ProgramStartError start_failed(const std::string& path, std::string reason) {
  return ProgramStartError{ProgramStartError::Kind::start_failed, path, std::move(reason)};
}

void child_pipe_reader(platform::UniqueFd pipe, int stream, std::shared_ptr<ChildOutput> output,
                       Sender<ChildMessage> lines, Sender<int> finished) {
  auto deliver = [&](std::string_view bytes, bool whole) {
    if (bytes.ends_with('\r')) bytes.remove_suffix(1);
    std::string text = utf8_lossy(bytes);
    if (stream == kStderr) output->stderr_tail_add(text);
    lines.send(ChildMessage{ChildMessage::Line{std::move(text), stream, whole}});
  };
  std::vector<char> buffer(kReadSize);
  std::string pending;    // bytes after the last "\n" so far
  bool dropping = false;  // the rest of a line past the limit is passed over
  for (;;) {
    auto n = pipe.read_some(buffer.data(), buffer.size());
    if (!n || *n == 0) break;  // a read error ends the stream like its end
    output->last_output_ms.store(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - output->started)
                                     .count());
    std::string_view chunk(buffer.data(), *n);
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
      if (dropping) {
        dropping = false;
      } else if (pending.empty()) {
        deliver(chunk.substr(0, nl), true);
      } else {
        pending.append(chunk.substr(0, nl));
        deliver(pending, true);
        pending.clear();
      }
    }
    if (dropping) continue;
    pending.append(chunk);
    if (pending.size() > kChildLineLimit) {
      // A line this long is handed on cut, as a piece that is no whole line, and the rest
      // of it is dropped: a program cannot make the engine hold unbounded memory.
      pending.resize(kChildLineLimit);
      deliver(pending, false);
      pending.clear();
      pending.shrink_to_fit();
      dropping = true;
    }
  }
  if (!pending.empty()) deliver(pending, false);
  finished.send(stream);
}

void child_wait_thread(platform::ProcessWatch watch, int readers, Receiver<int> finished,
                       Sender<ChildMessage> lines, std::shared_ptr<ChildOutput> output) {
  platform::ProcessExit exit = watch.wait();
  output->end_set(exit.known ? ChildEnd{ChildState::exited, exit.code} : ChildEnd{ChildState::unknown, 0});
  // A background child of the program may hold a pipe open for long: the End does not
  // wait for it beyond this.
  auto deadline = std::chrono::steady_clock::now() + kDrainWait;
  int reported = 0;
  while (reported < readers && finished.recv_until(deadline)) ++reported;
  lines.send(ChildMessage{ChildMessage::End{exit.known, exit.known ? exit.code : 0, reported == readers}});
}

}  // namespace

// ---- ChildOutput ----

std::vector<std::string> ChildOutput::stderr_tail() const {
  std::lock_guard g(tail_lock_);
  return {tail_.begin(), tail_.end()};
}

void ChildOutput::stderr_tail_add(std::string line) {
  std::lock_guard g(tail_lock_);
  if (tail_.size() == kStderrTailLines) tail_.pop_front();
  tail_.push_back(std::move(line));
}

ChildEnd ChildOutput::end() const {
  std::lock_guard g(end_lock_);
  return end_;
}

void ChildOutput::end_set(ChildEnd end) {
  std::lock_guard g(end_lock_);
  end_ = end;
}

// ---- ChildInput ----

ChildInput::ChildInput(platform::UniqueFd fd) { s_->fd = std::move(fd); }

Result<void> ChildInput::write(std::string_view bytes) {
  if (!s_) return fail("input is closed");
  std::lock_guard g(s_->lock);
  if (!s_->fd.valid()) return fail("input is closed");
  return s_->fd.write_all(bytes);
}

void ChildInput::close() {
  if (!s_) return;
  std::lock_guard g(s_->lock);
  s_->fd.reset();
}

platform::UniqueFd ChildInput::take() {
  if (!s_) return {};
  std::lock_guard g(s_->lock);
  return std::move(s_->fd);
}

bool ChildInput::is_open() const {
  if (!s_) return false;
  std::lock_guard g(s_->lock);
  return s_->fd.valid();
}

// ---- starting ----

std::optional<ChildMessage::End> child_stdout_read(RunningChild& child,
                                                   const std::function<void(const std::string&)>& line) {
  std::optional<ChildMessage::End> end;
  while (auto message = child.lines.recv()) {
    if (auto* e = std::get_if<ChildMessage::End>(&message->value)) {
      end = *e;
      if (e->drained) break;
      continue;
    }
    const auto& got = std::get<ChildMessage::Line>(message->value);
    if (got.stream == kStdout) line(got.text);
  }
  return end;
}

std::shared_mutex& spawn_lock() {
  static std::shared_mutex lock;
  return lock;
}

std::expected<RunningChild, ProgramStartError> child_start_in_job(const ChildProgram& request) {
  platform::sigpipe_ignore();
  auto cmd = child_command_build(request);
  if (!cmd) return std::unexpected(cmd.error());

  platform::SpawnRequest spawn;
  spawn.program = cmd->program;
  spawn.argv.reserve(cmd->args.size() + 1);
  spawn.argv.push_back(cmd->program);
  spawn.argv.insert(spawn.argv.end(), cmd->args.begin(), cmd->args.end());
  spawn.folder = cmd->folder;
  spawn.env.reserve(cmd->env.size());
  for (const auto& [name, value] : cmd->env) spawn.env.push_back(name + "=" + value);

  Result<platform::Spawned> spawned;
  {
    std::unique_lock write_side(spawn_lock());
    spawned = platform::process_spawn(spawn);
  }
  if (!spawned) return std::unexpected(start_failed(request.program, spawned.error().display()));
  platform::Spawned& s = *spawned;

  auto output = std::make_shared<ChildOutput>(std::chrono::steady_clock::now());
  auto [lines_tx, lines_rx] = channel_make<ChildMessage>();
  auto [finished_tx, finished_rx] = channel_make<int>();
  std::string id = std::to_string(s.pid);
  int readers = 0;
  try {
    std::thread([pipe = std::move(s.output), output, lines = lines_tx, finished = finished_tx, id]() mutable {
      platform::thread_name_set("proc-out-" + id);
      child_pipe_reader(std::move(pipe), kStdout, std::move(output), std::move(lines), std::move(finished));
    }).detach();
    ++readers;
    std::thread([pipe = std::move(s.error), output, lines = lines_tx, finished = finished_tx, id]() mutable {
      platform::thread_name_set("proc-err-" + id);
      child_pipe_reader(std::move(pipe), kStderr, std::move(output), std::move(lines), std::move(finished));
    }).detach();
    ++readers;
    std::thread([watch = std::move(s.watch), readers, finished = std::move(finished_rx),
                 lines = std::move(lines_tx), output, id]() mutable {
      platform::thread_name_set("proc-wait-" + id);
      child_wait_thread(std::move(watch), readers, std::move(finished), std::move(lines), std::move(output));
    }).detach();
  } catch (const std::system_error& e) {
    // Without its threads nobody would read or report the program: end it (the job is
    // dropped on return); readers already started see their pipes close.
    (void)s.job.terminate();
    return std::unexpected(start_failed(request.program, std::string("a thread could not be started: ") + e.what()));
  }

  CpuSample first{std::chrono::steady_clock::now(), s.job.cpu_time(), false, 0};
  return RunningChild{std::move(output), std::move(s.job), ChildInput(std::move(s.input)), ChildCpu(first), s.pid,
                      std::move(lines_rx)};
}

Result<void> process_threads_resume(uint32_t pid) {
  if (!platform::process_continue(pid)) return fail("the new program could not be woken");
  return {};
}

std::vector<platform::JobProcess> job_processes_list(const platform::Job& job) { return job.processes(); }

Result<void> job_object_terminate(const platform::Job& job) { return job.terminate(); }

}  // namespace tv
