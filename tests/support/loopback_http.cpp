// The loopback HTTP server of the model service stand-ins; see loopback_http.h.
#include "tests/support/loopback_http.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace tv::test {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Buffered reading of one connection: lines ending in CRLF and bodies of a known size.
class Reader {
 public:
  explicit Reader(platform::SocketHandle s) : socket_(s) {}

  /// The next line without its line end; absent when the connection ended first.
  std::optional<std::string> line() {
    for (;;) {
      auto at = buffer_.find('\n');
      if (at != std::string::npos) {
        std::string out = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return out;
      }
      if (!fill()) return std::nullopt;
    }
  }

  /// Appends exactly `n` bytes to `out`; false when the connection ended first.
  bool take(size_t n, std::string& out) {
    while (buffer_.size() < n)
      if (!fill()) return false;
    out.append(buffer_, 0, n);
    buffer_.erase(0, n);
    return true;
  }

 private:
  bool fill() {
    char chunk[16384];
    auto n = platform::socket_read(socket_, chunk, sizeof chunk);
    if (!n || *n == 0) return false;
    buffer_.append(chunk, *n);
    return true;
  }

  platform::SocketHandle socket_;
  std::string buffer_;
};

// Reads a chunked body (sizes in hex, optional extensions and trailers).
bool read_chunked(Reader& in, std::string& body) {
  for (;;) {
    auto size_line = in.line();
    if (!size_line) return false;
    size_t size = 0;
    try {
      size = std::stoul(size_line->substr(0, size_line->find(';')), nullptr, 16);
    } catch (...) {
      return false;
    }
    if (size == 0) break;
    if (!in.take(size, body)) return false;
    auto end = in.line();
    if (!end || !end->empty()) return false;
  }
  for (;;) {  // trailers up to the empty line
    auto t = in.line();
    if (!t) return false;
    if (t->empty()) return true;
  }
}

/// Reads one request; absent when the connection ended or the request is malformed.
std::optional<HttpRequest> read_request(Reader& in, platform::SocketHandle socket) {
  std::optional<std::string> first;
  do {  // stray empty lines between requests are allowed
    first = in.line();
    if (!first) return std::nullopt;
  } while (first->empty());
  HttpRequest r;
  auto sp1 = first->find(' ');
  auto sp2 = first->find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
  r.method = first->substr(0, sp1);
  r.target = first->substr(sp1 + 1, sp2 - sp1 - 1);
  for (;;) {
    auto h = in.line();
    if (!h) return std::nullopt;
    if (h->empty()) break;
    auto colon = h->find(':');
    if (colon == std::string::npos) continue;
    r.headers.emplace_back(lower(trim(h->substr(0, colon))), trim(h->substr(colon + 1)));
  }
  if (lower(r.header("expect")) == "100-continue")
    (void)platform::socket_send_all(socket, "HTTP/1.1 100 Continue\r\n\r\n");
  if (lower(r.header("transfer-encoding")).find("chunked") != std::string::npos) {
    if (!read_chunked(in, r.body)) return std::nullopt;
  } else if (auto length = r.header("content-length"); !length.empty()) {
    size_t n = 0;
    try {
      n = std::stoul(length);
    } catch (...) {
      return std::nullopt;
    }
    if (!in.take(n, r.body)) return std::nullopt;
  }
  return r;
}

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 529: return "Overloaded";
    default: return "Error";
  }
}

std::string whole_response_text(int status, const std::string& body, bool head) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
  out += "Content-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(head ? 0 : body.size()) + "\r\n\r\n";
  if (!head) out += body;
  return out;
}

}  // namespace

std::string HttpRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return {};
}

std::string HttpRequest::path() const { return target.substr(0, target.find('?')); }

std::string http_json_response(int status, const std::string& body, bool head) {
  return whole_response_text(status, body, head);
}

std::string http_sse_head(const std::string& extra_headers) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n" + extra_headers +
         "Transfer-Encoding: chunked\r\n\r\n";
}

std::string http_sse_chunk(const std::string& event, const std::string& data_json) {
  std::string text = "event: " + event + "\ndata: " + data_json + "\n\n";
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", text.size());
  return size + text + "\r\n";
}

LoopbackHttp::LoopbackHttp(Handler handler) : handler_(std::move(handler)) {
  auto l = platform::tcp_listen_loopback(0);
  if (!l) std::abort();
  listener_ = std::move(*l);
  auto p = platform::socket_local_port(listener_.get());
  if (!p) std::abort();
  port_ = *p;
  accept_thread_ = std::thread([this] { accept_loop(); });
}

LoopbackHttp::~LoopbackHttp() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto s : open_) platform::socket_shutdown(s);
  }
  changed_.notify_all();
  platform::socket_shutdown(listener_.get());
  accept_thread_.join();
  for (auto& w : workers_) w.join();
}

std::string LoopbackHttp::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<HttpRequest> LoopbackHttp::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t LoopbackHttp::count_locked(const std::string& method, const std::string& path) const {
  return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const HttpRequest& r) {
    return r.method == method && r.path() == path;
  }));
}

size_t LoopbackHttp::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  return count_locked(method, path);
}

bool LoopbackHttp::wait_count(const std::string& method, const std::string& path, size_t n,
                              std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return count_locked(method, path) >= n; });
}

bool LoopbackHttp::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, d, [&] { return stopping_; });
}

void LoopbackHttp::accept_loop() {
  for (;;) {
    auto s = platform::socket_accept(listener_.get());
    std::lock_guard lock(mutex_);
    if (stopping_ || !s) return;  // a failed accept after shutdown ends the loop
    platform::SocketHandle handle = s->release();
    open_.push_back(handle);
    workers_.emplace_back([this, handle] { serve(handle); });
  }
}

void LoopbackHttp::serve(platform::SocketHandle socket) {
  (void)platform::socket_no_delay(socket);
  Reader in(socket);
  for (;;) {
    auto request = read_request(in, socket);
    if (!request) break;
    bool close = lower(request->header("connection")) == "close";
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(*request);
    }
    changed_.notify_all();
    if (!handler_(socket, *request) || close) break;
  }
  std::lock_guard lock(mutex_);
  std::erase(open_, socket);
  platform::socket_close(socket);
}

}  // namespace tv::test
