// Line-speaking child programs for tests; see line_program.h.
#include "tests/support/line_program.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace tv::test {

std::unique_ptr<LineProgram> LineProgram::start(const platform::SpawnRequest& request) {
  platform::sigpipe_ignore();
  auto spawned = platform::process_spawn(request);
  EXPECT_TRUE(spawned) << "cannot start " << request.program << ": " << (spawned ? "" : spawned.error().display());
  if (!spawned) return nullptr;
  std::unique_ptr<LineProgram> p(new LineProgram());
  p->spawned_ = std::move(*spawned);
  p->pid_ = p->spawned_.pid;
  LineProgram* self = p.get();
  p->out_thread_ = std::thread([self] {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      auto n = self->spawned_.output.read_some(chunk, sizeof chunk);
      if (!n || *n == 0) break;
      buffer.append(chunk, *n);
      std::lock_guard lock(self->mutex_);
      for (auto at = buffer.find('\n'); at != std::string::npos; at = buffer.find('\n')) {
        self->all_.push_back(buffer.substr(0, at));
        self->unread_.push_back(self->all_.back());
        buffer.erase(0, at + 1);
      }
      self->changed_.notify_all();
    }
    std::lock_guard lock(self->mutex_);
    if (!buffer.empty()) {
      self->all_.push_back(buffer);
      self->unread_.push_back(buffer);
    }
    self->output_ended_ = true;
    self->changed_.notify_all();
  });
  p->err_thread_ = std::thread([self] {
    char chunk[65536];
    for (;;) {
      auto n = self->spawned_.error.read_some(chunk, sizeof chunk);
      if (!n || *n == 0) break;
      std::lock_guard lock(self->mutex_);
      self->error_.append(chunk, *n);
    }
    std::lock_guard lock(self->mutex_);
    self->error_ended_ = true;
    self->changed_.notify_all();
  });
  p->exit_thread_ = std::thread([self] {
    auto end = self->spawned_.watch.wait();
    std::lock_guard lock(self->mutex_);
    self->exit_code_ = end.known ? end.code : -1;
    self->changed_.notify_all();
  });
  return p;
}

LineProgram::~LineProgram() {
  // Ending the job ends the program and whatever it started, which closes the pipes.
  spawned_.job = platform::Job();
  exit_thread_.join();
  out_thread_.join();
  err_thread_.join();
}

bool LineProgram::send(std::string_view line) {
  std::string text(line);
  text += '\n';
  return spawned_.input.valid() && spawned_.input.write_all(text).has_value();
}

void LineProgram::close_input() { spawned_.input.reset(); }

std::optional<std::string> LineProgram::next_line(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return !unread_.empty() || output_ended_; });
  if (unread_.empty()) return std::nullopt;
  std::string line = std::move(unread_.front());
  unread_.pop_front();
  return line;
}

std::optional<std::string> LineProgram::wait_line(const std::function<bool(const std::string&)>& wanted,
                                                  std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = next_line(left);
    if (!line) return std::nullopt;
    if (wanted(*line)) return line;
  }
}

std::vector<std::string> LineProgram::lines() const {
  std::lock_guard lock(mutex_);
  return all_;
}

std::string LineProgram::error_text() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::optional<int> LineProgram::wait_exit(std::chrono::milliseconds limit) {
  // The end of both outputs too, so that lines() and error_text() then hold everything the
  // program wrote.
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return exit_code_.has_value() && output_ended_ && error_ended_; });
  return exit_code_;
}

void LineProgram::signal(int number) { ::kill(static_cast<pid_t>(pid_), number); }

std::string fake_claude_path() { return TV_FAKE_CLAUDE; }

std::vector<std::string> env_entries(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs) out.push_back(k + "=" + v);
  return out;
}

}  // namespace tv::test
