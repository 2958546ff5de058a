// The bounded writer of a program's standard input; see feed.h.
#include "engine/proc/feed.h"

#include "engine/base/thread_tally.h"
#include "platform/thread_name.h"

namespace tv {

ProgramFeed::~ProgramFeed() {
  abort();
  join();
}

Result<void> ProgramFeed::open(platform::UniqueFd input, std::string thread_name, size_t limit) {
  abort();
  join();
  if (!input.valid()) return fail("input is closed");
  if (auto r = platform::fd_nonblocking_set(input); !r) return r;
  auto wake = platform::WakePipe::make();
  if (!wake) return std::unexpected(wake.error());
  {
    std::lock_guard g(lock_);
    queue_.clear();
    queued_ = 0;
    limit_ = limit;
    accepting_ = true;
    closing_ = false;
    aborted_ = false;
    error_.clear();
  }
  fd_ = std::move(input);
  wake_ = std::make_shared<platform::WakePipe>(std::move(*wake));
  try {
    writer_ = std::thread([this, name = std::move(thread_name)] {
      platform::thread_name_set(name);
      thread_body_run(name, [this] { write_loop(); });
    });
  } catch (const std::system_error& e) {
    std::lock_guard g(lock_);
    accepting_ = false;
    fd_.reset();
    return fail("cannot start the writer of the program's input: ", e.what());
  }
  return {};
}

Result<void> ProgramFeed::send(std::string bytes) {
  std::lock_guard g(lock_);
  if (!accepting_) return fail(error_.empty() ? "input is closed" : error_);
  if (queued_ + bytes.size() > limit_) return fail("the program does not take its input");
  queued_ += bytes.size();
  queue_.push_back(std::move(bytes));
  changed_.notify_all();
  return {};
}

void ProgramFeed::close() {
  std::lock_guard g(lock_);
  accepting_ = false;
  closing_ = true;
  changed_.notify_all();
}

void ProgramFeed::abort() {
  std::shared_ptr<platform::WakePipe> wake;
  {
    std::lock_guard g(lock_);
    accepting_ = false;
    aborted_ = true;
    queue_.clear();
    queued_ = 0;
    changed_.notify_all();
    wake = wake_;
  }
  // Wakes a writer that waits for a program that does not read.
  if (wake) wake->wake();
}

void ProgramFeed::join() {
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
}

bool ProgramFeed::is_open() const {
  std::lock_guard g(lock_);
  return accepting_;
}

size_t ProgramFeed::queued() const {
  std::lock_guard g(lock_);
  return queued_;
}

void ProgramFeed::write_loop() {
  for (;;) {
    std::string message;
    {
      std::unique_lock g(lock_);
      changed_.wait(g, [&] { return aborted_ || closing_ || !queue_.empty(); });
      if (aborted_ || queue_.empty()) break;  // aborted, or closing with nothing left
      message = std::move(queue_.front());
      queue_.pop_front();
    }
    std::string_view rest = message;
    bool failed = false;
    while (!rest.empty()) {
      auto n = platform::fd_write_or_wake(fd_, rest, *wake_);
      if (!n) {
        std::lock_guard g(lock_);
        error_ = "input is closed: " + n.error().display();
        failed = true;
        break;
      }
      if (*n == 0) break;  // woken: aborted
      rest.remove_prefix(*n);
    }
    {
      std::lock_guard g(lock_);
      queued_ -= std::min(queued_, message.size());
      if (failed) {
        accepting_ = false;
        queue_.clear();
        queued_ = 0;
      }
      if (failed || aborted_) break;
    }
  }
  fd_.reset();
}

}  // namespace tv
