// A stand-in for the model provider that Codex talks to, on a loopback port: it speaks the
// Responses API (`POST /v1/responses`, answered as a stream of server-sent events) from a
// per-test script of turns: a text answer, a shell command (Codex's `exec_command` tool) or
// a patch (its `apply_patch` tool). Every request is recorded so a test can check what the
// program sent. `codex_config_write` points a Codex home at it as a model provider; `codex
// exec`, `codex exec --json` and the app server all work against it. Other paths get a JSON
// 404.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_http.h"

namespace tv::test {

/// One scripted answer of the model. Build it with the factories below.
struct ResponsesTurn {
  enum class Kind { text, shell, patch };
  Kind kind = Kind::text;
  /// The answer's text, the shell command, or the patch ("*** Begin Patch" ...).
  std::string body;
  int input_tokens = 10;
  int output_tokens = 5;

  static ResponsesTurn say(std::string text);
  static ResponsesTurn shell(std::string command);
  static ResponsesTurn patch(std::string patch);
};

class ResponsesService {
 public:
  /// Listens on 127.0.0.1 at a port the system chooses. Aborts when it cannot.
  ResponsesService();
  ResponsesService(const ResponsesService&) = delete;
  ResponsesService& operator=(const ResponsesService&) = delete;

  uint16_t port() const { return server_.port(); }
  /// "http://127.0.0.1:<port>/v1", the provider's base URL.
  std::string base_url() const;

  /// Adds a turn at the end of the script.
  void push(ResponsesTurn turn);
  /// Turns still waiting in the script.
  size_t pending() const;
  /// The text answered when the script is empty.
  static constexpr const char* kDefaultText = "OK.";
  /// The model the written configuration names: one Codex knows, so that it offers the
  /// model its usual tools (`exec_command` and the free-form `apply_patch`).
  static constexpr const char* kModel = "gpt-5.5";

  /// Every request received, in order of arrival.
  std::vector<HttpRequest> requests() const;
  /// The bodies of the `POST /v1/responses` requests, in order.
  std::vector<std::string> response_bodies() const;
  /// Waits until at least `n` such requests arrived; false when the limit passed first.
  bool wait_responses(size_t n, std::chrono::milliseconds limit) const;

 private:
  bool answer(platform::SocketHandle socket, const HttpRequest& request);
  bool answer_response(platform::SocketHandle socket, const HttpRequest& request);

  mutable std::mutex mutex_;
  std::vector<ResponsesTurn> script_;  // front is next
  int next_id_ = 1;
  // Last, so that its threads end before the script they read goes away.
  LoopbackHttp server_;
};

/// Writes `config.toml` in the Codex home (created when missing): the service as the model
/// provider (its bearer token given in the file, so no key variable is needed),
/// ResponsesService::kModel, no approval questions and no sandbox (the tests run in
/// temporary folders), and none of its own services (updates, analytics, plugins, apps).
void codex_config_write(const std::string& codex_home, const std::string& base_url);

}  // namespace tv::test
