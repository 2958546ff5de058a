// A stand-in for the model provider's Messages service on a loopback port, for tests that
// run a real agent program. Each `POST /v1/messages` takes the next reply from a per-test
// script (text, a tool call, or an error) and answers it as a server-sent-event stream the
// way the real service does; every request is recorded so a test can check what the
// program sent. Other paths get harmless answers: HEAD 200, `count_tokens` a small count,
// anything else a JSON 404.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_http.h"

namespace tv::test {

/// Token numbers reported for one reply (in message_start and message_delta).
struct ModelUsage {
  int input_tokens = 10;
  int output_tokens = 5;
  int cache_read_input_tokens = 0;
  int cache_creation_input_tokens = 0;
};

/// One scripted answer. Build it with the factories below.
struct ModelReply {
  std::string text;             // a text block first when not empty
  std::string tool_name;        // then a tool_use block when not empty
  std::string tool_input_json;  // the tool's input as JSON text (an object)
  std::string tool_id;          // empty: "toolu_<n>" numbered by the service
  ModelUsage usage;
  /// Pause after message_start before the content, so the program sits mid-turn.
  std::chrono::milliseconds delay{0};
  /// Not 0: answer with this HTTP status and an error body instead of a message.
  int error_status = 0;
  std::string error_type;  // e.g. "invalid_request_error", "overloaded_error"

  static ModelReply say(std::string text, ModelUsage usage = {});
  static ModelReply tool(std::string name, std::string input_json, std::string id = {}, ModelUsage usage = {});
  /// An error answer; the text goes into error.message.
  static ModelReply error(int status, std::string type, std::string message);
};

/// One request as received.
using ModelRequest = HttpRequest;

class ModelService {
 public:
  /// Listens on 127.0.0.1 at a port the system chooses. Aborts when it cannot.
  ModelService();
  /// Stops listening, ends every connection and joins the threads.
  ~ModelService() = default;
  ModelService(const ModelService&) = delete;
  ModelService& operator=(const ModelService&) = delete;

  uint16_t port() const { return server_.port(); }
  /// "http://127.0.0.1:<port>", the program's base URL.
  std::string base_url() const;

  /// Adds a reply at the end of the script.
  void push(ModelReply reply);
  /// Shorthands for push(ModelReply::say(...)) and push(ModelReply::tool(...)).
  void push_text(std::string text, ModelUsage usage = {});
  void push_tool(std::string name, std::string input_json, std::string id = {});
  /// Replies still waiting in the script.
  size_t pending() const;
  /// The text answered when the script is empty.
  static constexpr const char* kDefaultText = "OK.";

  /// Every request received, in order of arrival (complete requests only).
  std::vector<ModelRequest> requests() const;
  /// The bodies of the `POST /v1/messages` requests, in order.
  std::vector<std::string> message_bodies() const;
  /// How many `POST /v1/messages` requests arrived.
  size_t message_count() const;
  /// Waits until at least `n` message requests arrived; false when the limit passed first.
  bool wait_messages(size_t n, std::chrono::milliseconds limit) const;

 private:
  /// Writes the answer to one request; false when the connection failed.
  bool answer(platform::SocketHandle socket, const ModelRequest& request);
  bool answer_message(platform::SocketHandle socket, const ModelRequest& request);

  mutable std::mutex mutex_;
  std::vector<ModelReply> script_;  // front is next
  int next_id_ = 1;
  // Last, so that its threads end before the script they read goes away.
  LoopbackHttp server_;
};

}  // namespace tv::test
