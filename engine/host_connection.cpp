// The writing side of a host connection: a bounded line queue and its writer thread.
#include "engine/host_connection.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/thread_name.h"

namespace tv {

// What the connection and its writer thread share. The writer keeps its own reference,
// so the socket is closed only after both are done with it, and dropping the connection
// never waits for a slow socket.
struct HostConnection::Shared {
  platform::SocketHandle socket = platform::kNoSocket;
  std::mutex send_lock;            // guards everything below
  std::condition_variable ready;   // a line was queued or the queue was closed
  std::deque<std::string> lines;   // each ends with "\n"
  bool open = true;                // the sending end
  bool writer_alive = true;

  ~Shared() { platform::socket_close(socket); }
};

namespace {

void writer_run(std::shared_ptr<HostConnection::Shared> s, uint64_t number) {
  platform::thread_name_set("host-say-" + std::to_string(number));
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(s->send_lock);
      s->ready.wait(lock, [&] { return !s->lines.empty() || !s->open; });
      if (s->lines.empty()) break;  // closed and everything written
      line = std::move(s->lines.front());
      s->lines.pop_front();
    }
    if (!platform::socket_write_all(s->socket, line)) break;
  }
  std::lock_guard lock(s->send_lock);
  s->writer_alive = false;
  s->lines.clear();
}

}  // namespace

HostConnection::HostConnection(std::shared_ptr<Shared> shared, uint64_t number, std::optional<PeerKey> peer_key,
                               bool phone)
    : shared_(std::move(shared)), number_(number), peer_key_(std::move(peer_key)), phone_(phone) {}

Result<std::shared_ptr<HostConnection>> HostConnection::start(platform::SocketHandle socket, uint64_t number,
                                                              std::optional<PeerKey> peer_key, bool phone) {
  auto shared = std::make_shared<Shared>();
  shared->socket = socket;
  try {
    std::thread(writer_run, shared, number).detach();
  } catch (const std::system_error& e) {
    return fail("the connection's writer could not start: ", e.what());
  }
  return std::shared_ptr<HostConnection>(new HostConnection(std::move(shared), number, std::move(peer_key), phone));
}

HostConnection::~HostConnection() {
  std::lock_guard lock(shared_->send_lock);
  shared_->open = false;
  shared_->ready.notify_all();
}

platform::SocketHandle HostConnection::socket() const { return shared_->socket; }

bool HostConnection::open() const {
  std::lock_guard lock(shared_->send_lock);
  return shared_->open;
}

void HostConnection::shutdown() { platform::socket_shutdown(shared_->socket); }

bool conn_send_line(HostConnection& conn, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');

  auto& s = *conn.shared_;
  {
    std::unique_lock lock(s.send_lock);
    if (!s.open) return false;
    if (s.writer_alive && s.lines.size() < HostConnection::kQueueLines) {
      s.lines.push_back(std::move(text));
      s.ready.notify_one();
      return true;
    }
    // A reader that cannot keep up (or a writer that died) would make every caller wait
    // or grow memory without end; the connection is given up instead.
    s.open = false;
    s.lines.clear();
    s.ready.notify_all();
  }
  platform::socket_shutdown(s.socket);
  return false;
}

}  // namespace tv
