// A small HTTP/1.1 server on a loopback port for the stand-ins of the model services that
// the real agent programs talk to. It accepts connections, reads requests (sized or chunked
// bodies, keep-alive), records every complete request and hands each to the owner's
// handler, which writes the answer on the socket. Dropping it ends every connection and
// joins its threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/net.h"

namespace tv::test {

/// One request as received.
struct HttpRequest {
  std::string method;
  std::string target;  // path with the query string, e.g. "/v1/messages?beta=true"
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;    // de-chunked

  /// The first header of that name (lower case); empty when absent.
  std::string header(const std::string& name) const;
  /// The target without its query string.
  std::string path() const;
};

class LoopbackHttp {
 public:
  /// Writes the answer to one request; false when the connection failed.
  using Handler = std::function<bool(platform::SocketHandle, const HttpRequest&)>;

  /// Listens on 127.0.0.1 at a port the system chooses. Aborts when it cannot.
  explicit LoopbackHttp(Handler handler);
  /// Stops listening, ends every connection and joins the threads.
  ~LoopbackHttp();
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  uint16_t port() const { return port_; }
  /// "http://127.0.0.1:<port>".
  std::string origin() const;

  /// Every request received, in order of arrival (complete requests only).
  std::vector<HttpRequest> requests() const;
  /// How many requests with that method and path arrived.
  size_t count(const std::string& method, const std::string& path) const;
  /// Waits until at least `n` such requests arrived; false when the limit passed first.
  bool wait_count(const std::string& method, const std::string& path, size_t n, std::chrono::milliseconds limit) const;
  /// Sleeps up to `d`; returns early (false) when the server stops.
  bool pause(std::chrono::milliseconds d);

 private:
  void accept_loop();
  void serve(platform::SocketHandle socket);
  size_t count_locked(const std::string& method, const std::string& path) const;

  Handler handler_;
  platform::OwnedSocket listener_;
  uint16_t port_ = 0;
  std::thread accept_thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<HttpRequest> requests_;
  std::vector<platform::SocketHandle> open_;  // connections being served, for shutdown
  std::vector<std::thread> workers_;
};

/// A complete answer with a JSON body (only the headers for a HEAD request).
std::string http_json_response(int status, const std::string& body, bool head = false);
/// The head of a streamed answer of server-sent events (chunked), with extra header lines
/// ("Name: value\r\n" each).
std::string http_sse_head(const std::string& extra_headers = {});
/// One server-sent event (the data is JSON text) as one chunk of the chunked body.
std::string http_sse_chunk(const std::string& event, const std::string& data_json);
/// The chunk that ends a chunked body.
constexpr const char* kHttpLastChunk = "0\r\n\r\n";

}  // namespace tv::test
