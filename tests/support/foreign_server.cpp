// A loopback server that is not an engine; see foreign_server.h.
#include "tests/support/foreign_server.h"

#include <cstdlib>
#include <vector>

namespace tv::test {

ForeignServer::ForeignServer(std::string reply) : reply_(std::move(reply)) {
  auto l = platform::tcp_listen_loopback(0);
  if (!l) std::abort();
  listener_ = std::move(*l);
  port_ = *platform::socket_local_port(listener_.get());
  thread_ = std::thread([this] {
    std::vector<platform::OwnedSocket> held;
    while (!done_) {
      auto s = platform::socket_accept(listener_.get());
      if (!s || done_) return;
      ++accepted_;
      char buf[512];
      (void)platform::socket_read(s->get(), buf, sizeof buf);
      if (!reply_.empty()) (void)platform::socket_send_all(s->get(), reply_);
      held.push_back(std::move(*s));
    }
  });
}

ForeignServer::~ForeignServer() {
  done_ = true;
  platform::socket_shutdown(listener_.get());
  thread_.join();
}

}  // namespace tv::test
