// An unbounded channel between threads: any number of senders, one receiver. Sending never
// blocks; receiving blocks, optionally until a deadline. The channel is closed for the
// receiver once it is empty and every sender is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tv {

namespace channel_detail {
template <class T>
struct State {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<T> items;
  int senders = 1;
  bool receiver = true;
};
}  // namespace channel_detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::State<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& other) : s_(other.s_) {
    if (s_) {
      std::lock_guard g(s_->lock);
      ++s_->senders;
    }
  }
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender(Sender&& other) noexcept : s_(std::move(other.s_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~Sender() { release(); }

  /// Queues the value; false (and the value dropped) when the receiver is gone.
  bool send(T value) const {
    if (!s_) return false;
    {
      std::lock_guard g(s_->lock);
      if (!s_->receiver) return false;
      s_->items.push_back(std::move(value));
    }
    s_->ready.notify_one();
    return true;
  }

 private:
  void release() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard g(s_->lock);
      last = --s_->senders == 0;
    }
    if (last) s_->ready.notify_all();
    s_.reset();
  }
  std::shared_ptr<channel_detail::State<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  /// The next value; absent once the channel is closed.
  std::optional<T> recv() { return recv_until(std::chrono::steady_clock::time_point::max()); }
  /// The next value; absent when the deadline passed first or the channel is closed
  /// (`closed()` tells which). A deadline in the past only takes what is queued.
  std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    if (!s_) return std::nullopt;
    std::unique_lock g(s_->lock);
    auto ready = [&] { return !s_->items.empty() || s_->senders == 0; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      s_->ready.wait(g, ready);
    } else if (!s_->ready.wait_until(g, deadline, ready)) {
      return std::nullopt;
    }
    if (s_->items.empty()) return std::nullopt;
    T value = std::move(s_->items.front());
    s_->items.pop_front();
    return value;
  }
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> wait) {
    return recv_until(std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
  }
  /// The next value when one is queued, without waiting.
  std::optional<T> try_recv() { return recv_until(std::chrono::steady_clock::time_point::min()); }
  /// True once nothing is queued and every sender is gone.
  bool closed() const {
    if (!s_) return true;
    std::lock_guard g(s_->lock);
    return s_->items.empty() && s_->senders == 0;
  }

 private:
  void release() {
    if (!s_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard g(s_->lock);
      s_->receiver = false;
      dropped.swap(s_->items);
    }
    s_.reset();
  }
  std::shared_ptr<channel_detail::State<T>> s_;
};

/// A new channel: one sender (copy it for more) and its receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel_make() {
  auto s = std::make_shared<channel_detail::State<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace tv
