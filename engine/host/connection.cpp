// The connection record, its bounded line queue and writer thread, and the connection list.
#include "engine/host/connection.h"

#include "engine/base/thread_tally.h"

#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include "engine/link/lines.h"
#include "platform/socket.h"
#include "platform/thread_name.h"

namespace tv {

// The queue between the record (the sending end) and the writer thread (the receiving
// end). Both keep a reference, so neither waits for the other to let go.
struct HostConn::Queue {
  std::mutex lock;                 // guards everything below
  std::condition_variable ready;   // a line was queued or the sender went
  std::deque<std::string> lines;   // each ends with "\n"
  bool sender = true;              // the record still sends
  bool receiver = true;            // the writer still writes
};

namespace {

class SocketLineWriter final : public LineWriter {
 public:
  explicit SocketLineWriter(platform::OwnedSocket s) : socket_(std::move(s)) {}
  bool write_line(std::string_view line) override { return platform::socket_write_all(socket_.get(), line); }

 private:
  platform::OwnedSocket socket_;
};

void writer_run(std::shared_ptr<HostConn::Queue> q, std::unique_ptr<LineWriter> writer,
                platform::OwnedSocket own_shutdown) {
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(q->lock);
      q->ready.wait(lock, [&] { return !q->lines.empty() || !q->sender; });
      if (q->lines.empty()) break;  // the sender went and everything was written
      line = std::move(q->lines.front());
      q->lines.pop_front();
    }
    if (!writer->write_line(line)) {
      // The peer stopped reading or went: ending the connection also ends its reader.
      platform::socket_shutdown(own_shutdown.get());
      break;
    }
  }
  std::lock_guard lock(q->lock);
  q->receiver = false;
  q->lines.clear();
}

}  // namespace

Result<void> thread_start_detached(std::string name, std::function<void()> body) {
  try {
    std::thread([name = std::move(name), body = std::move(body)] {
      platform::thread_name_set(name);
      thread_body_run(name, body);
    }).detach();
  } catch (const std::system_error& e) {
    return fail("a thread could not be started: ", e.what());
  }
  return {};
}

std::unique_ptr<LineWriter> socket_line_writer(platform::OwnedSocket socket) {
  return std::make_unique<SocketLineWriter>(std::move(socket));
}

HostConn::HostConn(uint64_t number, std::optional<PeerKey> peer, bool phone, platform::OwnedSocket shutdown)
    : number_(number), peer_(std::move(peer)), phone_(phone), shutdown_(std::move(shutdown)) {}

HostConn::~HostConn() {
  if (!sender_) return;
  std::lock_guard lock(sender_->lock);
  sender_->sender = false;
  sender_->ready.notify_all();
}

bool HostConn::open() const {
  std::lock_guard lock(sender_lock_);
  return sender_ != nullptr;
}

void HostConn::shutdown() {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard lock(sender_lock_);
    q = std::move(sender_);
  }
  if (q) {
    std::lock_guard lock(q->lock);
    q->sender = false;
    q->lines.clear();
    q->ready.notify_all();
  }
  platform::socket_shutdown(shutdown_.get());
}

std::shared_ptr<HostConn> host_say_start(uint64_t number, std::unique_ptr<LineWriter> writer,
                                         platform::OwnedSocket shutdown, std::optional<PeerKey> peer, bool phone,
                                         const ThreadStarter& start) {
  platform::OwnedSocket thread_handle;
  if (shutdown.valid()) {
    if (auto dup = platform::socket_duplicate(shutdown.get())) thread_handle = std::move(*dup);
  }
  std::shared_ptr<HostConn> conn(new HostConn(number, std::move(peer), phone, std::move(shutdown)));
  auto q = std::make_shared<HostConn::Queue>();
  conn->sender_ = q;

  // std::function needs a copyable body: the move-only parts travel in a shared box.
  struct Parts {
    std::unique_ptr<LineWriter> writer;
    platform::OwnedSocket handle;
  };
  auto parts = std::make_shared<Parts>(Parts{std::move(writer), std::move(thread_handle)});
  auto body = [q, parts] { writer_run(q, std::move(parts->writer), std::move(parts->handle)); };
  std::string name = "host-say-" + std::to_string(number);
  auto started = start ? start(name, body) : thread_start_detached(name, body);
  if (!started) conn->shutdown();
  return conn;
}

bool conn_send_line(HostConn& conn, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');

  {
    std::lock_guard sender_lock(conn.sender_lock_);
    if (!conn.sender_) return false;
    HostConn::Queue& q = *conn.sender_;
    std::lock_guard lock(q.lock);
    if (q.receiver && q.lines.size() < HostConn::kQueueLines) {
      q.lines.push_back(std::move(text));
      q.ready.notify_one();
      return true;
    }
  }
  // A reader that cannot keep up (or a writer that died) would make every caller wait or
  // grow memory without end; the connection is given up instead.
  conn.shutdown();
  return false;
}

void HostConnList::add(std::shared_ptr<HostConn> conn) {
  std::lock_guard lock(lock_);
  conns_.push_back(std::move(conn));
}

void HostConnList::remove(uint64_t number) {
  std::vector<std::shared_ptr<HostConn>> gone;  // let go of after the unlock
  std::lock_guard lock(lock_);
  std::erase_if(conns_, [&](const std::shared_ptr<HostConn>& c) {
    if (c->number() != number) return false;
    gone.push_back(c);
    return true;
  });
}

std::vector<std::shared_ptr<HostConn>> HostConnList::snapshot() const {
  std::lock_guard lock(lock_);
  return conns_;
}

std::vector<std::shared_ptr<HostConn>> HostConnList::local_snapshot() const {
  std::vector<std::shared_ptr<HostConn>> out;
  std::lock_guard lock(lock_);
  for (const auto& c : conns_)
    if (!c->peer()) out.push_back(c);
  return out;
}

size_t HostConnList::size() const {
  std::lock_guard lock(lock_);
  return conns_.size();
}

void lines_push_all(HostConnList& list, std::string_view line) {
  for (const auto& c : list.snapshot()) (void)conn_send_line(*c, line);
}

void local_lines_push(HostConnList& list, std::string_view event) {
  std::string line = push_line(event);
  for (const auto& c : list.local_snapshot()) (void)conn_send_line(*c, line);
}

void HostConnList::shutdown_all() {
  for (const auto& conn : snapshot()) conn->shutdown();
}

}  // namespace tv
