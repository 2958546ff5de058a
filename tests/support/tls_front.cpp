// A loopback HTTPS proxy that ends TLS with a test authority's certificate.
#include "tests/support/tls_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tests/support/temp_dir.h"

namespace tv::test {

namespace {

[[noreturn]] void front_abort(const char* what) {
  std::fprintf(stderr, "TlsFront: %s\n", what);
  std::abort();
}

int front_connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TlsFront::TlsFront(const std::string& folder, const std::vector<std::string>& hosts, uint16_t backend_port)
    : ca_file_(folder + "/ca.pem"), cert_file_(folder + "/host.pem"), key_file_(folder + "/host.key"),
      backend_port_(backend_port) {
  std::filesystem::create_directories(folder);
  std::string names;
  for (const std::string& h : hosts) names += (names.empty() ? "DNS:" : ",DNS:") + h;
  write_file(folder + "/host.ext", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                                   "extendedKeyUsage=serverAuth\nsubjectAltName=" + names + "\n");
  const std::string q = "'" + folder + "'";
  const std::string script =
      "cd " + q + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=tollivane-test-ca "
      "-keyout ca.key -out ca.pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign "
      ">/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -subj /CN=" + hosts.front() +
      " -keyout host.key -out host.csr >/dev/null 2>&1 && openssl x509 -req -in host.csr -CA ca.pem -CAkey ca.key "
      "-CAcreateserial -days 2 -extfile host.ext -out host.pem >/dev/null 2>&1";
  if (std::system(script.c_str()) != 0) front_abort("openssl could not make the certificates");

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    front_abort("cannot listen");
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsFront::~TlsFront() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> threads;
  {
    std::lock_guard g(lock_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  for (int fd : open_) ::close(fd);
}

std::string TlsFront::proxy_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> TlsFront::connects() const {
  std::lock_guard g(lock_);
  return connects_;
}

void TlsFront::accept_loop() {
  while (!stopping_) {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::lock_guard g(lock_);
    open_.push_back(client);
    threads_.emplace_back([this, client] { tunnel(client); });
  }
}

void TlsFront::tunnel(int client) {
  // The CONNECT request, up to its blank line.
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && ::read(client, &c, 1) == 1) head += c;
  if (!head.starts_with("CONNECT ")) return;
  const size_t end = head.find(' ', 8);
  {
    std::lock_guard g(lock_);
    connects_.push_back(head.substr(8, end - 8));
  }
  const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (::write(client, ok.data(), ok.size()) != static_cast<ssize_t>(ok.size())) return;

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_alpn_select_cb(
      ctx,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen, void*) {
        // Only HTTP/1.1 is passed on.
        static const unsigned char h11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        unsigned char* selected = nullptr;
        if (SSL_select_next_proto(&selected, outlen, h11, sizeof h11, in, inlen) != OPENSSL_NPN_NEGOTIATED)
          return SSL_TLSEXT_ERR_NOACK;
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  SSL* ssl = nullptr;
  int backend = -1;
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file_.c_str()) == 1 &&
      SSL_CTX_use_PrivateKey_file(ctx, key_file_.c_str(), SSL_FILETYPE_PEM) == 1) {
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1) backend = front_connect(backend_port_);
  }
  if (backend >= 0) {
    char buf[16384];
    for (;;) {
      if (SSL_pending(ssl) == 0) {
        pollfd p[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
        if (::poll(p, 2, 30000) <= 0) break;
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t n = ::read(backend, buf, sizeof buf);
          if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
          continue;
        }
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      }
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      if (::write(backend, buf, static_cast<size_t>(n)) != n) break;
    }
    ::close(backend);
  }
  if (ssl) SSL_free(ssl);
  SSL_CTX_free(ctx);
  std::lock_guard g(lock_);
  ::shutdown(client, SHUT_RDWR);
}

}  // namespace tv::test
