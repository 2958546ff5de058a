// A stand-in engine on loopback for tests of its callers: it writes engine.json into a
// data folder, accepts links with any hello (answering with a computer id), records every
// request line, answers each with `null` (or a set answer per operation), and pushes
// lines to every open link on demand.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/json.h"
#include "platform/net.h"

namespace tv::test {

class FakeEngine {
 public:
  /// Listens and writes engine.json of the folder naming `pid` (this process by default).
  FakeEngine(const std::string& data, const std::string& computer_id, uint32_t pid = 0);
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  /// The answer line's value for an operation: {"ok": value}; a refusal is {"refused": …}.
  void answer_set(const std::string& op, Json member_and_value);
  /// Requests received so far (the parsed lines).
  std::vector<Json> requests();
  /// Waits until a request of the operation came; absent when the limit passed.
  std::optional<Json> request_wait(const std::string& op, std::chrono::milliseconds limit = std::chrono::seconds(10));
  /// Waits until a link is open.
  bool linked_wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  /// Sends the line (a JSON object) to every open link.
  void push(const Json& line);
  int links() const { return links_.load(); }

 private:
  void serve(platform::OwnedSocket socket);

  std::string computer_;
  platform::OwnedSocket listener_;
  std::atomic<bool> done_{false};
  std::atomic<int> links_{0};
  std::thread accept_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Json> requests_;                  // guarded by lock_
  std::map<std::string, Json> answers_;         // guarded by lock_
  std::vector<platform::SocketHandle> open_;    // guarded by lock_
  std::vector<std::thread> readers_;            // guarded by lock_
  std::vector<platform::OwnedSocket> sockets_;  // guarded by lock_
};

}  // namespace tv::test
