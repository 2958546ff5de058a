// The loopback Responses service for Codex; see responses_service.h.
#include "tests/support/responses_service.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "engine/base/json.h"

namespace tv::test {

namespace {

constexpr const char* kResponsesPath = "/v1/responses";

std::string event(const char* type, Json data) {
  data["type"] = type;
  return http_sse_chunk(type, json_dump(data));
}

// The output item of one turn, as the service sends it when the item is done.
Json turn_item(const ResponsesTurn& turn, int n) {
  const std::string number = std::to_string(n);
  switch (turn.kind) {
    case ResponsesTurn::Kind::shell:
      return Json{{"type", "function_call"},
                  {"id", "fc_" + number},
                  {"call_id", "call_" + number},
                  {"name", "exec_command"},
                  {"arguments", json_dump(Json{{"cmd", turn.body}})},
                  {"status", "completed"}};
    case ResponsesTurn::Kind::patch:
      return Json{{"type", "custom_tool_call"},
                  {"id", "ctc_" + number},
                  {"call_id", "call_" + number},
                  {"name", "apply_patch"},
                  {"input", turn.body},
                  {"status", "completed"}};
    case ResponsesTurn::Kind::text: break;
  }
  return Json{{"type", "message"},
              {"id", "msg_" + number},
              {"role", "assistant"},
              {"status", "completed"},
              {"content", Json::array({Json{{"type", "output_text"}, {"text", turn.body}, {"annotations", Json::array()}}})}};
}

}  // namespace

ResponsesTurn ResponsesTurn::say(std::string text) { return {Kind::text, std::move(text)}; }
ResponsesTurn ResponsesTurn::shell(std::string command) { return {Kind::shell, std::move(command)}; }
ResponsesTurn ResponsesTurn::patch(std::string patch) { return {Kind::patch, std::move(patch)}; }

ResponsesService::ResponsesService()
    : server_([this](platform::SocketHandle socket, const HttpRequest& request) { return answer(socket, request); }) {}

std::string ResponsesService::base_url() const { return server_.origin() + "/v1"; }

void ResponsesService::push(ResponsesTurn turn) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(turn));
}

size_t ResponsesService::pending() const {
  std::lock_guard lock(mutex_);
  return script_.size();
}

std::vector<HttpRequest> ResponsesService::requests() const { return server_.requests(); }

std::vector<std::string> ResponsesService::response_bodies() const {
  std::vector<std::string> out;
  for (const auto& r : server_.requests())
    if (r.method == "POST" && r.path() == kResponsesPath) out.push_back(r.body);
  return out;
}

bool ResponsesService::wait_responses(size_t n, std::chrono::milliseconds limit) const {
  return server_.wait_count("POST", kResponsesPath, n, limit);
}

bool ResponsesService::answer(platform::SocketHandle socket, const HttpRequest& request) {
  if (request.method == "POST" && request.path() == kResponsesPath) return answer_response(socket, request);
  Json missing{{"error", {{"type", "not_found"}, {"message", "Not found"}}}};
  return platform::socket_send_all(socket, http_json_response(404, json_dump(missing), request.method == "HEAD"))
      .has_value();
}

bool ResponsesService::answer_response(platform::SocketHandle socket, const HttpRequest& request) {
  auto body = json_parse_strict(request.body);
  if (!body || !body->is_object()) {
    Json bad{{"error", {{"type", "invalid_request_error"}, {"message", "The body is not a JSON object."}}}};
    return platform::socket_send_all(socket, http_json_response(400, json_dump(bad))).has_value();
  }
  const Json& model_at = json_member(*body, "model");
  const std::string model = model_at.is_string() ? model_at.get<std::string>() : kModel;

  ResponsesTurn turn = ResponsesTurn::say(kDefaultText);
  int n = 0;
  {
    std::lock_guard lock(mutex_);
    if (!script_.empty()) {
      turn = std::move(script_.front());
      script_.erase(script_.begin());
    }
    n = next_id_++;
  }
  const std::string id = "resp_" + std::to_string(n);
  Json item = turn_item(turn, n);
  std::string out = http_sse_head("x-request-id: req_" + std::to_string(n) + "\r\n");
  out += event("response.created",
               {{"response", {{"id", id}, {"object", "response"}, {"status", "in_progress"}, {"model", model}}}});
  if (turn.kind == ResponsesTurn::Kind::text) {
    // A text arrives as an opened item, its text in a delta, then the finished item.
    Json opened = item;
    opened["status"] = "in_progress";
    opened["content"] = Json::array();
    out += event("response.output_item.added", {{"output_index", 0}, {"item", opened}});
    out += event("response.output_text.delta",
                 {{"item_id", item["id"]}, {"output_index", 0}, {"content_index", 0}, {"delta", turn.body}});
  }
  out += event("response.output_item.done", {{"output_index", 0}, {"item", item}});
  Json usage{{"input_tokens", turn.input_tokens},
             {"input_tokens_details", {{"cached_tokens", 0}}},
             {"output_tokens", turn.output_tokens},
             {"output_tokens_details", {{"reasoning_tokens", 0}}},
             {"total_tokens", turn.input_tokens + turn.output_tokens}};
  out += event("response.completed",
               {{"response", {{"id", id}, {"object", "response"}, {"status", "completed"}, {"model", model}, {"usage", usage}}}});
  out += kHttpLastChunk;
  return platform::socket_send_all(socket, out).has_value();
}

void codex_config_write(const std::string& codex_home, const std::string& base_url) {
  std::filesystem::create_directories(codex_home);
  std::ofstream file(std::filesystem::path(codex_home) / "config.toml", std::ios::trunc);
  file << "model = \"" << ResponsesService::kModel << "\"\n"
       << "model_provider = \"loopback\"\n"
       << "approval_policy = \"never\"\n"
       << "sandbox_mode = \"danger-full-access\"\n"
       << "check_for_update_on_startup = false\n"
       << "\n[analytics]\nenabled = false\n"
       // Without these it reaches for plugin, connector and update services of its own.
       << "\n[features]\n"
       << "apps = false\nplugins = false\nremote_plugin = false\nplugin_sharing = false\ntool_suggest = false\n"
       << "daemon_auto_start = false\ndaemon_updates = false\nin_app_updates = false\napi_key_model_discovery = false\n"
       << "\n[model_providers.loopback]\n"
       << "name = \"loopback\"\n"
       << "base_url = \"" << base_url << "\"\n"
       << "wire_api = \"responses\"\n"
       << "experimental_bearer_token = \"test-token\"\n";
}

}  // namespace tv::test
