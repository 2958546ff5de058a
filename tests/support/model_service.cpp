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

std::string error_body(const std::string& type, const std::string& message) {
  return json_dump(Json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
}

Json usage_json(const ModelUsage& u, int output_tokens) {
  return Json{{"input_tokens", u.input_tokens},
              {"cache_creation_input_tokens", u.cache_creation_input_tokens},
              {"cache_read_input_tokens", u.cache_read_input_tokens},
              {"output_tokens", output_tokens}};
}

std::string sse_chunk(const std::string& event, const Json& data) { return http_sse_chunk(event, json_dump(data)); }

std::string whole_response(int status, const std::string& body, bool head = false) {
  return http_json_response(status, body, head);
}

constexpr const char* kMessagesPath = "/v1/messages";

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

ModelService::ModelService()
    : server_([this](platform::SocketHandle socket, const ModelRequest& request) { return answer(socket, request); }) {}

std::string ModelService::base_url() const { return server_.origin(); }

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

std::vector<ModelRequest> ModelService::requests() const { return server_.requests(); }

std::vector<std::string> ModelService::message_bodies() const {
  std::vector<std::string> out;
  for (const auto& r : server_.requests())
    if (r.method == "POST" && r.path() == kMessagesPath) out.push_back(r.body);
  return out;
}

size_t ModelService::message_count() const { return server_.count("POST", kMessagesPath); }

bool ModelService::wait_messages(size_t n, std::chrono::milliseconds limit) const {
  return server_.wait_count("POST", kMessagesPath, n, limit);
}

bool ModelService::answer(platform::SocketHandle socket, const ModelRequest& request) {
  std::string path = request.path();
  if (request.method == "HEAD") return platform::socket_send_all(socket, whole_response(200, "{}", true)).has_value();
  if (request.method == "POST" && path == kMessagesPath) return answer_message(socket, request);
  if (request.method == "POST" && path == "/v1/messages/count_tokens")
    return platform::socket_send_all(socket, whole_response(200, R"({"input_tokens":10})")).has_value();
  return platform::socket_send_all(socket, whole_response(404, error_body("not_found_error", "Not found"))).has_value();
}

namespace {

// Whether the request is Claude Code's guess of the next prompt: its last message is the
// person's, asking for the suggestion alone.
bool prompt_suggestion_request(const Json& body) {
  const Json& messages = json_member(body, "messages");
  if (!messages.is_array() || messages.empty()) return false;
  const std::string last = messages.back().dump();
  return last.find("Reply with ONLY the suggestion") != std::string::npos;
}

}  // namespace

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
  // Claude Code asks, after a turn, for a guess of the person's next prompt. That request
  // comes whenever the program gets to it, so it never takes a scripted reply: a late one
  // would take the reply meant for the next turn.
  const bool side_request = prompt_suggestion_request(*body);
  {
    std::lock_guard lock(mutex_);
    if (!script_.empty() && !side_request) {
      reply = std::move(script_.front());
      script_.erase(script_.begin());
    }
    int n = next_id_++;
    message_id = "msg_test_" + std::to_string(n);
    tool_id = reply.tool_id.empty() ? "toolu_test_" + std::to_string(n) : reply.tool_id;
  }
  if (reply.error_status != 0) {
    if (!server_.pause(reply.delay)) return false;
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
    if (!server_.pause(reply.delay)) return false;
    return platform::socket_send_all(socket, whole_response(200, json_dump(message))).has_value();
  }

  std::string head = http_sse_head("request-id: req_" + message_id + "\r\n");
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
  if (reply.delay.count() > 0 && !server_.pause(reply.delay)) return false;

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
  events += kHttpLastChunk;
  return platform::socket_send_all(socket, events).has_value();
}

}  // namespace tv::test
