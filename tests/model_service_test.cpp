// The loopback model service over a raw socket: scripted replies as server-sent events,
// the default answer, bodies sent with a length or in chunks, several requests on one
// connection, errors, and the answers to other paths.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/base/json.h"
#include "platform/net.h"
#include "tests/support/model_service.h"

namespace tv {
namespace {

using namespace std::chrono_literals;

struct Response {
  int status = 0;
  std::string headers;  // lower case
  std::string body;     // de-chunked
};

// Takes one whole response off the front of `buffer`; absent while it is incomplete.
std::optional<Response> take_response(std::string& buffer) {
  auto end = buffer.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  Response r;
  r.status = std::stoi(buffer.substr(9, 3));
  r.headers = buffer.substr(0, end);
  for (auto& ch : r.headers) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  size_t at = end + 4;
  if (r.headers.find("transfer-encoding: chunked") != std::string::npos) {
    for (;;) {
      auto line_end = buffer.find("\r\n", at);
      if (line_end == std::string::npos) return std::nullopt;
      size_t size = std::stoul(buffer.substr(at, line_end - at), nullptr, 16);
      if (buffer.size() < line_end + 2 + size + 2) return std::nullopt;
      r.body += buffer.substr(line_end + 2, size);
      at = line_end + 2 + size + 2;
      if (size == 0) break;
    }
  } else {
    auto cl = r.headers.find("content-length: ");
    size_t size = cl == std::string::npos ? 0 : std::stoul(r.headers.substr(cl + 16));
    if (buffer.size() < at + size) return std::nullopt;
    r.body = buffer.substr(at, size);
    at += size;
  }
  buffer.erase(0, at);
  return r;
}

class Client {
 public:
  explicit Client(uint16_t port) {
    auto s = platform::tcp_connect_loopback(port, 5000);
    EXPECT_TRUE(s);
    if (s) socket_ = std::move(*s);
    (void)platform::socket_receive_timeout(socket_.get(), 10000);
  }
  void send(const std::string& bytes) { EXPECT_TRUE(platform::socket_send_all(socket_.get(), bytes)); }
  /// The next response; status 0 when the connection ended first.
  Response next(bool head = false) {
    for (;;) {
      if (head) {
        // A HEAD answer has a length but no body.
        auto end = buffer_.find("\r\n\r\n");
        if (end != std::string::npos) {
          Response r;
          r.status = std::stoi(buffer_.substr(9, 3));
          buffer_.erase(0, end + 4);
          return r;
        }
      } else if (auto r = take_response(buffer_)) {
        return *r;
      }
      char chunk[8192];
      auto n = platform::socket_read(socket_.get(), chunk, sizeof chunk);
      if (!n || *n == 0) return {};
      buffer_.append(chunk, *n);
    }
  }
  bool closed_by_peer() {
    char c;
    auto n = platform::socket_read(socket_.get(), &c, 1);
    return n && *n == 0;
  }

 private:
  platform::OwnedSocket socket_;
  std::string buffer_;
};

std::string post(const std::string& target, const std::string& body, const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Event {
  std::string name;
  Json data;
};

std::vector<Event> events_of(const std::string& body) {
  std::vector<Event> out;
  size_t at = 0;
  while (at < body.size()) {
    auto end = body.find("\n\n", at);
    if (end == std::string::npos) break;
    std::string block = body.substr(at, end - at);
    at = end + 2;
    auto nl = block.find('\n');
    EXPECT_TRUE(block.starts_with("event: ")) << block;
    EXPECT_EQ(block.substr(nl + 1, 6), "data: ") << block;
    out.push_back({block.substr(7, nl - 7), Json::parse(block.substr(nl + 7))});
  }
  return out;
}

std::vector<std::string> names(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

const std::string kStreamed = R"({"model":"m-1","stream":true,"messages":[{"role":"user","content":"hi"}]})";

TEST(ModelService, StreamsScriptedTextThenToolCallThenTheDefault) {
  test::ModelService service;
  service.push_text("Hello there.", {.input_tokens = 12, .output_tokens = 7, .cache_read_input_tokens = 3});
  service.push_tool("Bash", R"({"command":"ls","description":"List files"})", "toolu_fixed");
  EXPECT_EQ(service.pending(), 2u);

  Client client(service.port());
  for (int i = 0; i < 3; ++i) client.send(post("/v1/messages?beta=true", kStreamed));

  // 1: text
  Response text = client.next();
  EXPECT_EQ(text.status, 200);
  EXPECT_NE(text.headers.find("content-type: text/event-stream"), std::string::npos);
  auto ev = events_of(text.body);
  EXPECT_EQ(names(ev), (std::vector<std::string>{"message_start", "ping", "content_block_start", "content_block_delta",
                                                 "content_block_stop", "message_delta", "message_stop"}));
  ASSERT_EQ(ev.size(), 7u);
  const Json& message = ev[0].data["message"];
  EXPECT_EQ(message["model"], "m-1");
  EXPECT_EQ(message["role"], "assistant");
  EXPECT_TRUE(message["id"].get<std::string>().starts_with("msg_"));
  EXPECT_EQ(message["usage"]["input_tokens"], 12);
  EXPECT_EQ(message["usage"]["cache_read_input_tokens"], 3);
  EXPECT_EQ(ev[2].data["content_block"], (Json{{"type", "text"}, {"text", ""}}));
  EXPECT_EQ(ev[3].data["delta"], (Json{{"type", "text_delta"}, {"text", "Hello there."}}));
  EXPECT_EQ(ev[5].data["delta"]["stop_reason"], "end_turn");
  EXPECT_EQ(ev[5].data["usage"]["output_tokens"], 7);

  // 2: tool call, its input in pieces that join to the scripted object
  ev = events_of(client.next().body);
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev[2].data["content_block"]["type"], "tool_use");
  EXPECT_EQ(ev[2].data["content_block"]["id"], "toolu_fixed");
  EXPECT_EQ(ev[2].data["content_block"]["name"], "Bash");
  std::string input;
  std::string stop_reason;
  for (const auto& e : ev) {
    if (e.name == "content_block_delta") {
      EXPECT_EQ(e.data["delta"]["type"], "input_json_delta");
      input += e.data["delta"]["partial_json"].get<std::string>();
    }
    if (e.name == "message_delta") stop_reason = e.data["delta"]["stop_reason"];
  }
  EXPECT_EQ(Json::parse(input), (Json{{"command", "ls"}, {"description", "List files"}}));
  EXPECT_EQ(stop_reason, "tool_use");
  EXPECT_EQ(names(ev).back(), "message_stop");

  // 3: the script is empty
  ev = events_of(client.next().body);
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev[3].data["delta"]["text"], test::ModelService::kDefaultText);

  EXPECT_EQ(service.pending(), 0u);
  EXPECT_EQ(service.message_count(), 3u);
}

TEST(ModelService, ReadsChunkedAndLengthBodiesAndRecordsThem) {
  test::ModelService service;
  Client client(service.port());
  std::string body = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"chunked one"}]})";
  std::string chunked = "POST /v1/messages HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  chunked += "10;ext=1\r\n" + body.substr(0, 16) + "\r\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size() - 16);
  chunked += std::string(size) + "\r\n" + body.substr(16) + "\r\n0\r\nX-Trailer: t\r\n\r\n";
  // Sent in small pieces, so the reader must wait for the rest.
  for (size_t at = 0; at < chunked.size(); at += 7) client.send(chunked.substr(at, 7));
  EXPECT_EQ(client.next().status, 200);
  client.send(post("/v1/messages", kStreamed, "Expect: 100-continue\r\n"));
  EXPECT_EQ(client.next().status, 100);
  EXPECT_EQ(client.next().status, 200);

  EXPECT_TRUE(service.wait_messages(2, 5s));
  EXPECT_FALSE(service.wait_messages(3, 50ms));
  EXPECT_EQ(service.message_bodies(), (std::vector<std::string>{body, kStreamed}));
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/messages");
  EXPECT_EQ(requests[0].header("transfer-encoding"), "chunked");
  EXPECT_EQ(requests[1].header("content-type"), "application/json");
}

TEST(ModelService, AnswersOtherPathsHarmlessly) {
  test::ModelService service;
  service.push_text("kept for the real request");
  Client client(service.port());
  client.send("HEAD /api/hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.next(true).status, 200);
  client.send(post("/v1/messages/count_tokens?beta=true", kStreamed));
  Response count = client.next();
  EXPECT_EQ(count.status, 200);
  EXPECT_EQ(Json::parse(count.body), (Json{{"input_tokens", 10}}));
  client.send("GET /v1/models HTTP/1.1\r\nHost: x\r\n\r\n");
  Response missing = client.next();
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Json::parse(missing.body)["error"]["type"], "not_found_error");
  // None of them used the script or counts as a message.
  EXPECT_EQ(service.pending(), 1u);
  EXPECT_EQ(service.message_count(), 0u);
  EXPECT_EQ(service.requests().size(), 3u);
}

TEST(ModelService, ScriptedErrorsPlainJsonAndBadBodies) {
  test::ModelService service;
  service.push(test::ModelReply::error(529, "overloaded_error", "Busy."));
  service.push_text("Whole.", {.input_tokens = 4, .output_tokens = 2});
  Client client(service.port());

  client.send(post("/v1/messages", kStreamed));
  Response busy = client.next();
  EXPECT_EQ(busy.status, 529);
  EXPECT_EQ(Json::parse(busy.body),
            (Json{{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Busy."}}}}));

  // Without "stream": one JSON message.
  client.send(post("/v1/messages", R"({"model":"m-2","messages":[]})"));
  Json whole = Json::parse(client.next().body);
  EXPECT_EQ(whole["type"], "message");
  EXPECT_EQ(whole["model"], "m-2");
  EXPECT_EQ(whole["content"], (Json::array({{{"type", "text"}, {"text", "Whole."}}})));
  EXPECT_EQ(whole["stop_reason"], "end_turn");
  EXPECT_EQ(whole["usage"]["output_tokens"], 2);

  // A body that is not JSON is refused and leaves the script alone.
  service.push_text("still here");
  client.send(post("/v1/messages", "{not json"));
  EXPECT_EQ(client.next().status, 400);
  EXPECT_EQ(service.pending(), 1u);

  // Connection: close ends the connection after the answer.
  client.send(post("/v1/messages", kStreamed, "Connection: close\r\n"));
  EXPECT_EQ(client.next().status, 200);
  EXPECT_TRUE(client.closed_by_peer());
}

TEST(ModelService, TheNextPromptGuessNeverTakesAScriptedReply) {
  test::ModelService service;
  service.push_tool("Read", R"({"file_path":"/x"})");
  Client client(service.port());
  // The guess Claude Code asks for after a turn gets the default text; the tool call stays
  // for the turn it was scripted for.
  client.send(post("/v1/messages", R"({"model":"m","messages":[{"role":"user","content":[{"type":"text",)"
                                   R"("text":"Suggest the next prompt. Reply with ONLY the suggestion, no quotes."}]}]})"));
  Json guess = Json::parse(client.next().body);
  EXPECT_EQ(guess["stop_reason"], "end_turn");
  EXPECT_EQ(service.pending(), 1u);
  client.send(post("/v1/messages", R"({"model":"m","messages":[{"role":"user","content":"Read it."}]})"));
  Json turn = Json::parse(client.next().body);
  EXPECT_EQ(turn["stop_reason"], "tool_use");
  EXPECT_EQ(service.pending(), 0u);
}

TEST(ModelService, DelayedReplyHoldsMidTurnAndStopsPromptly) {
  auto service = std::make_unique<test::ModelService>();
  auto slow = test::ModelReply::say("late");
  slow.delay = 30s;
  service->push(slow);
  Client client(service->port());
  client.send(post("/v1/messages", kStreamed));
  ASSERT_TRUE(service->wait_messages(1, 5s));
  // Dropping the service ends the wait and the connection instead of sleeping it out.
  auto begun = std::chrono::steady_clock::now();
  service.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  Response r = client.next();
  EXPECT_EQ(r.status, 0);  // the stream never finished
}

}  // namespace
}  // namespace tv
