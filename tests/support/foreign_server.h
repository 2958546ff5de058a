// A loopback server that is not an engine: it accepts every connection, reads what the
// caller sends first, answers with a fixed reply (nothing when empty) and holds the
// connection open until it is dropped. Stands in for another program on a reused port.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/net.h"

namespace tv::test {

class ForeignServer {
 public:
  explicit ForeignServer(std::string reply);
  ~ForeignServer();
  ForeignServer(const ForeignServer&) = delete;
  ForeignServer& operator=(const ForeignServer&) = delete;

  uint16_t port() const { return port_; }
  /// Connections accepted so far.
  int accepted() const { return accepted_; }

 private:
  std::string reply_;
  platform::OwnedSocket listener_;
  uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace tv::test
