// The stand-in engine; see fake_engine.h.
#include "tests/support/fake_engine.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "engine/link/engine_file.h"
#include "platform/socket.h"

namespace tv::test {

FakeEngine::FakeEngine(const std::string& data, const std::string& computer_id, uint32_t pid)
    : computer_(computer_id) {
  auto l = platform::tcp_listen_loopback(0);
  if (!l) std::abort();
  listener_ = std::move(*l);
  uint16_t port = *platform::socket_local_port(listener_.get());
  EngineInfo info{pid ? pid : static_cast<uint32_t>(::getpid()), port, "fake-token", std::nullopt};
  if (!engine_json_write(data, info)) std::abort();
  accept_ = std::thread([this] {
    while (!done_) {
      auto s = platform::socket_accept(listener_.get());
      if (!s || done_) return;
      std::lock_guard g(lock_);
      sockets_.push_back(std::move(*s));
      platform::SocketHandle h = sockets_.back().get();
      readers_.emplace_back([this, h] {
        std::string buffer;
        bool hello = false;
        char chunk[4096];
        for (;;) {
          auto n = platform::socket_read(h, chunk, sizeof chunk);
          if (!n || *n == 0) break;
          buffer.append(chunk, *n);
          size_t end;
          while ((end = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            if (!hello) {
              hello = true;
              Json answer = {{"hello", true}, {"pid", 1}, {"computer", {{"id", computer_}, {"name", "fake"}}}};
              (void)platform::socket_send_all(h, json_dump(answer) + "\n");
              std::lock_guard g2(lock_);
              open_.push_back(h);
              ++links_;
              changed_.notify_all();
              continue;
            }
            Json request = Json::parse(line, nullptr, false);
            Json reply = Json::object();
            {
              std::lock_guard g2(lock_);
              requests_.push_back(request);
              changed_.notify_all();
              reply["id"] = request.is_object() ? request.value("id", Json(nullptr)) : Json(nullptr);
              std::string op = request.is_object() ? request.value("op", "") : "";
              auto it = answers_.find(op);
              if (it != answers_.end())
                for (auto& [k, v] : it->second.items()) reply[k] = v;
              else
                reply["ok"] = nullptr;
              // Under the lock, so that a push is never cut into by an answer.
              (void)platform::socket_send_all(h, json_dump(reply) + "\n");
            }
          }
        }
        std::lock_guard g2(lock_);
        std::erase(open_, h);
        --links_;
      });
    }
  });
}

FakeEngine::~FakeEngine() {
  done_ = true;
  platform::socket_shutdown(listener_.get());
  accept_.join();
  std::vector<std::thread> readers;
  {
    std::lock_guard g(lock_);
    for (auto& s : sockets_) platform::socket_shutdown(s.get());
    readers.swap(readers_);
  }
  for (auto& t : readers) t.join();
}

void FakeEngine::answer_set(const std::string& op, Json member_and_value) {
  std::lock_guard g(lock_);
  answers_[op] = std::move(member_and_value);
}

std::vector<Json> FakeEngine::requests() {
  std::lock_guard g(lock_);
  return requests_;
}

std::optional<Json> FakeEngine::request_wait(const std::string& op, std::chrono::milliseconds limit) {
  std::unique_lock g(lock_);
  std::optional<Json> found;
  changed_.wait_for(g, limit, [&] {
    for (const auto& r : requests_)
      if (r.is_object() && r.value("op", "") == op) {
        found = r;
        return true;
      }
    return false;
  });
  return found;
}

bool FakeEngine::linked_wait(std::chrono::milliseconds limit) {
  std::unique_lock g(lock_);
  return changed_.wait_for(g, limit, [&] { return links_.load() > 0; });
}

void FakeEngine::push(const Json& line) {
  std::lock_guard g(lock_);
  for (auto h : open_) (void)platform::socket_send_all(h, json_dump(line) + "\n");
}

}  // namespace tv::test
