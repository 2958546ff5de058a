// The loopback Messages service for tests; see model_service.h.
#include "tests/support/model_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "engine/base/json.h"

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
std::optional<ModelRequest> read_request(Reader& in, platform::SocketHandle socket) {
  std::optional<std::string> first;
  do {  // stray empty lines between requests are allowed
    first = in.line();
    if (!first) return std::nullopt;
  } while (first->empty());
  ModelRequest r;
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

std::string whole_response(int status, const std::string& body, bool head = false) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
  out += "Content-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(head ? 0 : body.size()) + "\r\n\r\n";
  if (!head) out += body;
  return out;
}

std::string error_body(const std::string& type, const std::string& message) {
  return json_dump(Json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
}

std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

Json usage_json(const ModelUsage& u, int output_tokens) {
  return Json{{"input_tokens", u.input_tokens},
              {"cache_creation_input_tokens", u.cache_creation_input_tokens},
              {"cache_read_input_tokens", u.cache_read_input_tokens},
              {"output_tokens", output_tokens}};
}

// One server-sent event as one chunk of the chunked response body.
std::string sse_chunk(const std::string& event, const Json& data) {
  std::string text = "event: " + event + "\ndata: " + json_dump(data) + "\n\n";
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", text.size());
  return size + text + "\r\n";
}

}  // namespace

ModelReply ModelReply::say(std::string text, ModelUsage usage) {
  ModelReply r;
  r.text = std::move(text);
  r.usage = usage;
  return r;
}

ModelReply ModelReply::tool(std::string name, std::string input_json, std::string id, ModelUsage usage) {
  ModelReply r;
  r.tool_name = std::move(name);
  r.tool_input_json = std::move(input_json);
  r.tool_id = std::move(id);
  r.usage = usage;
  return r;
}

ModelReply ModelReply::error(int status, std::string type, std::string message) {
  ModelReply r;
  r.error_status = status;
  r.error_type = std::move(type);
  r.text = std::move(message);
  return r;
}

std::string ModelRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return {};
}

ModelService::ModelService() {
  auto l = platform::tcp_listen_loopback(0);
  if (!l) std::abort();
  listener_ = std::move(*l);
  auto p = platform::socket_local_port(listener_.get());
  if (!p) std::abort();
  port_ = *p;
  accept_thread_ = std::thread([this] { accept_loop(); });
}

ModelService::~ModelService() {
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

std::string ModelService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ModelService::push(ModelReply reply) {
  // A tool input that is not a JSON object is a mistake in the test, not in the program.
  if (!reply.tool_name.empty()) {
    auto input = json_parse_strict(reply.tool_input_json);
    if (!input || !input->is_object()) std::abort();
  }
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(reply));
}

void ModelService::push_text(std::string text, ModelUsage usage) { push(ModelReply::say(std::move(text), usage)); }

void ModelService::push_tool(std::string name, std::string input_json, std::string id) {
  push(ModelReply::tool(std::move(name), std::move(input_json), std::move(id)));
}

size_t ModelService::pending() const {
  std::lock_guard lock(mutex_);
  return script_.size();
}

std::vector<ModelRequest> ModelService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> ModelService::message_bodies() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : requests_)
    if (r.method == "POST" && path_of(r.target) == "/v1/messages") out.push_back(r.body);
  return out;
}

size_t ModelService::message_count() const {
  std::lock_guard lock(mutex_);
  return message_count_;
}

bool ModelService::wait_messages(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return message_count_ >= n; });
}

bool ModelService::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, d, [&] { return stopping_; });
}

void ModelService::accept_loop() {
  for (;;) {
    auto s = platform::socket_accept(listener_.get());
    std::lock_guard lock(mutex_);
    if (stopping_ || !s) return;  // a failed accept after shutdown ends the loop
    platform::SocketHandle handle = s->release();
    open_.push_back(handle);
    workers_.emplace_back([this, handle] { serve(handle); });
  }
}

void ModelService::serve(platform::SocketHandle socket) {
  (void)platform::socket_no_delay(socket);
  Reader in(socket);
  for (;;) {
    auto request = read_request(in, socket);
    if (!request) break;
    bool close = lower(request->header("connection")) == "close";
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(*request);
      if (request->method == "POST" && path_of(request->target) == "/v1/messages") ++message_count_;
    }
    changed_.notify_all();
    if (!answer(socket, *request) || close) break;
  }
  std::lock_guard lock(mutex_);
  std::erase(open_, socket);
  platform::socket_close(socket);
}

bool ModelService::answer(platform::SocketHandle socket, const ModelRequest& request) {
  std::string path = path_of(request.target);
  if (request.method == "HEAD") return platform::socket_send_all(socket, whole_response(200, "{}", true)).has_value();
  if (request.method == "POST" && path == "/v1/messages") return answer_message(socket, request);
  if (request.method == "POST" && path == "/v1/messages/count_tokens")
    return platform::socket_send_all(socket, whole_response(200, R"({"input_tokens":10})")).has_value();
  return platform::socket_send_all(socket, whole_response(404, error_body("not_found_error", "Not found"))).has_value();
}

bool ModelService::answer_message(platform::SocketHandle socket, const ModelRequest& request) {
  auto body = json_parse_strict(request.body);
  if (!body || !body->is_object())
    return platform::socket_send_all(
               socket, whole_response(400, error_body("invalid_request_error", "The body is not a JSON object.")))
        .has_value();
  auto model_at = body->find("model");
  std::string model = model_at != body->end() && model_at->is_string() ? model_at->get<std::string>() : "test-model";
  auto stream_at = body->find("stream");
  bool stream = stream_at != body->end() && stream_at->is_boolean() && stream_at->get<bool>();

  ModelReply reply = ModelReply::say(kDefaultText);
  std::string message_id;
  std::string tool_id;
  {
    std::lock_guard lock(mutex_);
    if (!script_.empty()) {
      reply = std::move(script_.front());
      script_.erase(script_.begin());
    }
    int n = next_id_++;
    message_id = "msg_test_" + std::to_string(n);
    tool_id = reply.tool_id.empty() ? "toolu_test_" + std::to_string(n) : reply.tool_id;
  }
  if (reply.error_status != 0) {
    if (!pause(reply.delay)) return false;
    return platform::socket_send_all(socket,
                                     whole_response(reply.error_status, error_body(reply.error_type, reply.text)))
        .has_value();
  }

  bool has_tool = !reply.tool_name.empty();
  bool has_text = !reply.text.empty() || !has_tool;
  const char* stop_reason = has_tool ? "tool_use" : "end_turn";
  Json tool_input = has_tool ? *json_parse_strict(reply.tool_input_json) : Json::object();

  if (!stream) {
    Json content = Json::array();
    if (has_text) content.push_back({{"type", "text"}, {"text", reply.text}});
    if (has_tool)
      content.push_back({{"type", "tool_use"}, {"id", tool_id}, {"name", reply.tool_name}, {"input", tool_input}});
    Json message{{"id", message_id},         {"type", "message"},     {"role", "assistant"},
                 {"model", model},           {"content", content},    {"stop_reason", stop_reason},
                 {"stop_sequence", nullptr}, {"usage", usage_json(reply.usage, reply.usage.output_tokens)}};
    if (!pause(reply.delay)) return false;
    return platform::socket_send_all(socket, whole_response(200, json_dump(message))).has_value();
  }

  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "request-id: req_" + message_id + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  Json start{{"type", "message_start"},
             {"message",
              {{"id", message_id},
               {"type", "message"},
               {"role", "assistant"},
               {"model", model},
               {"content", Json::array()},
               {"stop_reason", nullptr},
               {"stop_sequence", nullptr},
               {"usage", usage_json(reply.usage, 1)}}}};
  if (!platform::socket_send_all(socket, head + sse_chunk("message_start", start) +
                                             sse_chunk("ping", Json{{"type", "ping"}})))
    return false;
  if (reply.delay.count() > 0 && !pause(reply.delay)) return false;

  std::string events;
  int index = 0;
  if (has_text) {
    events += sse_chunk("content_block_start", {{"type", "content_block_start"},
                                                {"index", index},
                                                {"content_block", {{"type", "text"}, {"text", ""}}}});
    events += sse_chunk("content_block_delta", {{"type", "content_block_delta"},
                                                {"index", index},
                                                {"delta", {{"type", "text_delta"}, {"text", reply.text}}}});
    events += sse_chunk("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  if (has_tool) {
    events += sse_chunk("content_block_start",
                        {{"type", "content_block_start"},
                         {"index", index},
                         {"content_block",
                          {{"type", "tool_use"}, {"id", tool_id}, {"name", reply.tool_name}, {"input", Json::object()}}}});
    // The input arrives in pieces, as it does from the real service.
    std::string input = json_dump(tool_input);
    size_t half = input.size() / 2;
    for (const auto& piece : {std::string(), input.substr(0, half), input.substr(half)})
      events += sse_chunk("content_block_delta",
                          {{"type", "content_block_delta"},
                           {"index", index},
                           {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}});
    events += sse_chunk("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
  }
  events += sse_chunk("message_delta", {{"type", "message_delta"},
                                        {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                                        {"usage", usage_json(reply.usage, reply.usage.output_tokens)}});
  events += sse_chunk("message_stop", {{"type", "message_stop"}});
  events += "0\r\n\r\n";
  return platform::socket_send_all(socket, events).has_value();
}

}  // namespace tv::test
