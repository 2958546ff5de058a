// A loopback HTTPS proxy for tests of programs that only speak to their provider's own
// host: it takes each CONNECT, answers it, ends the TLS there with a certificate of a test
// authority (made with the openssl program; the program under test is pointed at that
// authority through its CA-bundle variable), and passes the plain bytes on to a loopback
// service. The hosts asked for are recorded, so a test can check where the program went.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tv::test {

class TlsFront {
 public:
  /// Makes a test authority and a certificate for `hosts` in `folder`, and listens on
  /// 127.0.0.1. Every tunnel goes to 127.0.0.1:`backend_port`. Aborts when it cannot.
  TlsFront(const std::string& folder, const std::vector<std::string>& hosts, uint16_t backend_port);
  /// Stops listening, ends the tunnels and joins their threads.
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  uint16_t port() const { return port_; }
  /// "http://127.0.0.1:<port>", for HTTPS_PROXY.
  std::string proxy_url() const;
  /// The PEM file of the test authority.
  const std::string& ca_file() const { return ca_file_; }
  /// The "host:port" of every CONNECT, in order.
  std::vector<std::string> connects() const;

 private:
  void accept_loop();
  void tunnel(int client);

  std::string ca_file_, cert_file_, key_file_;
  uint16_t backend_port_ = 0;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  std::vector<std::string> connects_;  // guarded by lock_
  std::vector<int> open_;              // guarded by lock_: client sockets, shut down at the end
  std::vector<std::thread> threads_;   // guarded by lock_
  std::thread acceptor_;
};

}  // namespace tv::test
