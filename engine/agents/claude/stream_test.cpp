#include "engine/agents/claude/stream.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>

#include "engine/sessions/claude_transcript.h"

namespace tv {
namespace {

Json opt(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(); }

// The kind and every field of a message as one JSON text, so that a table row can say in
// one string what a line must read as.
std::string describe(const ClaudeMessage& m) {
  Json d = Json::object();
  d["kind"] = std::string(claude_kind_text(m.kind()));
  using M = ClaudeMessage;
  if (auto* x = m.as<M::Init>()) {
    d["session_id"] = x->session_id;
    d["model"] = x->model;
    d["permission_mode"] = x->permission_mode;
    d["claude_code_version"] = x->claude_code_version;
    d["cwd"] = x->cwd;
  } else if (auto* x = m.as<M::Prompt>()) {
    d["text"] = x->text;
    d["uuid"] = x->uuid;
    d["is_replay"] = x->is_replay;
  } else if (auto* x = m.as<M::ToolResult>()) {
    d["tool_use_id"] = x->tool_use_id;
    d["is_error"] = x->is_error;
  } else if (auto* x = m.as<M::Said>()) {
    d["text"] = x->text;
    Json uses = Json::array();
    for (const ToolUse& u : x->tool_uses) uses.push_back({{"id", u.id}, {"name", u.name}, {"input", u.input.get()}});
    d["tool_uses"] = uses;
    d["input_tokens"] = opt(x->input_tokens);
  } else if (auto* x = m.as<M::Partial>()) {
    d["text"] = x->text;
  } else if (auto* x = m.as<M::TurnEnd>()) {
    d["subtype"] = x->subtype;
    d["failed"] = x->failed;
    d["terminal_reason"] = x->terminal_reason;
    d["result"] = x->result;
    d["session_id"] = x->session_id;
    d["total_cost_usd"] = x->total_cost_usd ? Json(*x->total_cost_usd) : Json();
    d["duration_ms"] = opt(x->duration_ms);
    d["num_turns"] = opt(x->num_turns);
    d["context_window"] = opt(x->context_window);
  } else if (auto* x = m.as<M::Limit>()) {
    d["status"] = x->status;
    d["resets_at"] = opt(x->resets_at);
  } else if (auto* x = m.as<M::Denied>()) {
    d["tool_name"] = x->tool_name;
    d["message"] = x->message;
  } else if (auto* x = m.as<M::TaskStarted>()) {
    d["task_id"] = x->task_id;
    d["description"] = x->description;
    d["is_backgrounded"] = x->is_backgrounded;
  } else if (auto* x = m.as<M::Background>()) {
    Json tasks = Json::array();
    for (const BackgroundTask& t : x->tasks) tasks.push_back({t.task_id, t.description});
    d["tasks"] = tasks;
  } else if (auto* x = m.as<M::TaskDone>()) {
    d["task_id"] = x->task_id;
    d["status"] = x->status;
    d["summary"] = x->summary;
  } else if (auto* x = m.as<M::Progress>()) {
    d["tool_name"] = x->tool_name;
    d["elapsed_seconds"] = x->elapsed_seconds;
  } else if (auto* x = m.as<M::Compacted>()) {
    d["trigger"] = x->trigger;
    d["pre_tokens"] = opt(x->pre_tokens);
    d["post_tokens"] = opt(x->post_tokens);
  } else if (auto* x = m.as<M::Ask>()) {
    d["request_id"] = x->request_id;
    d["subtype"] = x->subtype;
    d["tool_name"] = x->tool_name;
  } else if (auto* x = m.as<M::Answered>()) {
    d["request_id"] = x->request_id;
    d["success"] = x->success;
  } else if (auto* x = m.as<M::ThinkingTokens>()) {
    d["estimated_tokens"] = opt(x->estimated_tokens);
  } else if (auto* x = m.as<M::Suggested>()) {
    d["uuid"] = x->uuid;
    d["suggestion"] = x->suggestion;
  } else if (auto* x = m.as<M::Note>()) {
    d["reason"] = x->reason;
  } else if (auto* x = m.as<M::Unknown>()) {
    d["reason"] = x->reason;
  }
  return json_dump(d);
}

struct Case {
  const char* line;
  const char* reads_as;  // describe() of the expected message
};

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    ClaudeMessage m = claude_event_parse(c.line);
    EXPECT_EQ(describe(m), c.reads_as) << c.line;
    // Every line that parsed keeps its whole object for the event loop.
    if (m.kind() != ClaudeKind::broken) {
      EXPECT_TRUE(m.raw.get().is_object()) << c.line;
    }
  }
}

TEST(ClaudeEventParse, SystemInitAndOtherSystemLines) {
  expect_cases({
      {R"({"type":"system","subtype":"init","cwd":"/home/dev/shop","session_id":"8f0c2a4e-1b7d-4c55-9a61-3e2f0d9b7c10","tools":["Task","Bash","Read","Edit"],"mcp_servers":[{"name":"files","status":"connected"}],"model":"claude-sonnet-4-5-20250929","permissionMode":"default","slash_commands":["compact","review"],"apiKeySource":"none","claude_code_version":"2.0.14","output_style":"default","uuid":"c1d7a2b0-8a43-4f3e-b6f2-0a1e4d5c6b7a"})",
       R"({"kind":"init","session_id":"8f0c2a4e-1b7d-4c55-9a61-3e2f0d9b7c10","model":"claude-sonnet-4-5-20250929","permission_mode":"default","claude_code_version":"2.0.14","cwd":"/home/dev/shop"})"},
      // Members of the wrong type read as empty texts; the line is not refused.
      {R"({"type":"system","subtype":"init","session_id":7,"model":null,"permissionMode":["plan"],"cwd":{}})",
       R"({"kind":"init","session_id":"","model":"","permission_mode":"","claude_code_version":"","cwd":""})"},
      {R"({"type":"system","subtype":"permission_denied","tool_name":"Bash","message":"rm -rf build was denied","session_id":"s"})",
       R"({"kind":"denied","tool_name":"Bash","message":"rm -rf build was denied"})"},
      {R"({"type":"system","subtype":"task_started","task_id":"bash_3","description":"npm run dev","is_backgrounded":true})",
       R"({"kind":"task_started","task_id":"bash_3","description":"npm run dev","is_backgrounded":true})"},
      {R"({"type":"system","subtype":"task_started","task_id":"t","is_backgrounded":"yes"})",
       R"({"kind":"task_started","task_id":"t","description":"","is_backgrounded":false})"},
      {R"({"type":"system","subtype":"background_tasks_changed","tasks":[{"task_id":"bash_3","description":"npm run dev"},5,{"task_id":7,"description":"tail"}]})",
       R"({"kind":"background","tasks":[["bash_3","npm run dev"],["","tail"]]})"},
      {R"({"type":"system","subtype":"background_tasks_changed","tasks":{"task_id":"x"}})",
       R"({"kind":"background","tasks":[]})"},
      {R"({"type":"system","subtype":"task_notification","task_id":"bash_3","status":"completed","summary":"Server exited with code 0"})",
       R"({"kind":"task_done","task_id":"bash_3","status":"completed","summary":"Server exited with code 0"})"},
      {R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"trigger":"auto","pre_tokens":155012},"uuid":"u"})",
       R"({"kind":"compacted","trigger":"auto","pre_tokens":155012,"post_tokens":null})"},
      {R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"trigger":"manual","pre_tokens":1.5,"post_tokens":40211}})",
       R"({"kind":"compacted","trigger":"manual","pre_tokens":null,"post_tokens":40211})"},
      {R"({"type":"system","subtype":"thinking_tokens","estimated_tokens":420})",
       R"({"kind":"thinking_tokens","estimated_tokens":420})"},
      {R"({"type":"system","subtype":"hook_response","hook_name":"PreToolUse","stdout":"ok"})",
       R"({"kind":"note","reason":"system:hook_response"})"},
      {R"({"type":"system","subtype":"api_retry","attempt":2,"retry_delay_ms":4000})",
       R"({"kind":"note","reason":"system:api_retry"})"},
      {R"({"type":"system","subtype":"model_refusal_no_fallback"})",
       R"({"kind":"note","reason":"system:model_refusal_no_fallback"})"},
      {R"({"type":"system","subtype":"brand_new_thing"})", R"({"kind":"unknown","reason":"system:brand_new_thing"})"},
      {R"({"type":"system"})", R"({"kind":"unknown","reason":"system:"})"},
      {R"({"type":"system","subtype":"Init"})", R"({"kind":"unknown","reason":"system:Init"})"},
  });
}

TEST(ClaudeEventParse, UserLines) {
  expect_cases({
      {R"({"type":"user","message":{"role":"user","content":"hi"},"parent_tool_use_id":null,"session_id":"s","uuid":"0d4e6f3a-2b1c-4d5e-8f9a-0b1c2d3e4f5a","isReplay":true})",
       R"({"kind":"prompt","text":"hi","uuid":"0d4e6f3a-2b1c-4d5e-8f9a-0b1c2d3e4f5a","is_replay":true})"},
      {R"({"type":"user","isSynthetic":false,"message":{"role":"user","content":"hi"}})",
       R"({"kind":"prompt","text":"hi","uuid":"","is_replay":false})"},
      {R"({"type":"user","isSynthetic":true,"message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t"}]}})",
       R"({"kind":"note","reason":"synthetic"})"},
      {R"({"type":"user","isSynthetic":"true","message":{"content":"x"},"isReplay":1})",
       R"({"kind":"prompt","text":"x","uuid":"","is_replay":false})"},
      {R"({"type":"user","message":{"content":"  <local-command-stdout>Compacted.</local-command-stdout>"}})",
       R"({"kind":"note","reason":"command_output"})"},
      {R"({"type":"user","message":{"content":"\n\t<local-command-caveat>Caveat: ...</local-command-caveat>"}})",
       R"({"kind":"note","reason":"command_output"})"},
      {R"({"type":"user","message":{"content":"<local-command-stderr>boom</local-command-stderr>"}})",
       R"({"kind":"note","reason":"command_output"})"},
      {R"({"type":"user","message":{"content":"see <local-command-stdout>x</local-command-stdout>"}})",
       R"({"kind":"prompt","text":"see <local-command-stdout>x</local-command-stdout>","uuid":"","is_replay":false})"},
      {R"({"type":"user","message":{"content":"<command-message>compact is running…</command-message>\n<command-name>/compact</command-name>\n<command-args></command-args>"},"uuid":"u2"})",
       R"({"kind":"prompt","text":"/compact","uuid":"u2","is_replay":false})"},
      {R"({"type":"user","message":{"content":"<command-name>review</command-name><command-args>src/app</command-args>"}})",
       R"({"kind":"prompt","text":"/review src/app","uuid":"","is_replay":false})"},
      {R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"a"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}},{"type":"text","text":"b"}]},"uuid":"u3"})",
       R"({"kind":"prompt","text":"a\nb","uuid":"u3","is_replay":false})"},
      // The line feed goes in before a second block even when that block has no text.
      {R"({"type":"user","message":{"content":[{"type":"text","text":"a"},{"type":"text"}]}})",
       R"({"kind":"prompt","text":"a\n","uuid":"","is_replay":false})"},
      // Markup inside array content is left as it is.
      {R"({"type":"user","message":{"content":[{"type":"text","text":"<command-name>x</command-name>"}]}})",
       R"({"kind":"prompt","text":"<command-name>x</command-name>","uuid":"","is_replay":false})"},
      {R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"before"},{"tool_use_id":"toolu_01A9","type":"tool_result","content":"file1\nfile2"},{"type":"text","text":"after"}]},"parent_tool_use_id":null,"uuid":"u4"})",
       R"({"kind":"tool_result","tool_use_id":"toolu_01A9","is_error":false})"},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_02","is_error":true,"content":"Exit code 1"},{"type":"tool_result","tool_use_id":"toolu_03"}]}})",
       R"({"kind":"tool_result","tool_use_id":"toolu_02","is_error":true})"},
      {R"({"type":"user","message":{"content":42}})", R"({"kind":"prompt","text":"","uuid":"","is_replay":false})"},
      {R"({"type":"user"})", R"({"kind":"prompt","text":"","uuid":"","is_replay":false})"},
  });
}

TEST(ClaudeEventParse, AssistantLines) {
  expect_cases({
      {R"({"type":"assistant","message":{"id":"msg_01","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"thinking","thinking":"Let me look.","signature":"Eu8B"},{"type":"text","text":"I'll list the files."},{"type":"tool_use","id":"toolu_01A9","name":"Bash","input":{"command":"ls -la","description":"List files"}}],"stop_reason":null,"usage":{"input_tokens":10,"cache_creation_input_tokens":0,"cache_read_input_tokens":200,"output_tokens":25,"service_tier":"standard"}},"parent_tool_use_id":null,"session_id":"s","uuid":"a1"})",
       R"({"kind":"said","text":"I'll list the files.","tool_uses":[{"id":"toolu_01A9","name":"Bash","input":{"command":"ls -la","description":"List files"}}],"input_tokens":210})"},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"one"},{"type":"text","text":"two"}],"usage":{"input_tokens":0}}})",
       R"({"kind":"said","text":"one\ntwo","tool_uses":[],"input_tokens":null})"},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_9","name":"TodoWrite"}]}})",
       R"({"kind":"said","text":"","tool_uses":[{"id":"toolu_9","name":"TodoWrite","input":null}],"input_tokens":null})"},
      {R"({"type":"assistant","message":{"content":[{"type":"redacted_thinking","data":"EmwKAhgB"}]}})",
       R"({"kind":"thought"})"},
      {R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"hm"}]},"parent_tool_use_id":null})",
       R"({"kind":"thought"})"},
      {R"({"type":"assistant","message":{"content":[{"type":"redacted_thinking","data":"x"}]},"parent_tool_use_id":"toolu_7"})",
       R"({"kind":"note","reason":"thinking"})"},
      {R"({"type":"assistant","message":{"content":[]}})", R"({"kind":"note","reason":"thinking"})"},
      {R"({"type":"assistant","message":{"content":"plain text is not read"}})", R"({"kind":"note","reason":"thinking"})"},
      {R"({"type":"assistant","message":{"content":[{"type":"server_tool_use","id":"s"},{"type":"text","text":""}]}})",
       R"({"kind":"note","reason":"thinking"})"},
  });
}

TEST(ClaudeEventParse, StreamEvents) {
  expect_cases({
      {R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hel"}},"session_id":"s","parent_tool_use_id":null,"uuid":"e1"})",
       R"({"kind":"partial","text":"Hel"})"},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"sub"}},"parent_tool_use_id":"toolu_5"})",
       R"({"kind":"partial","text":"sub"})"},
      {R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}},"parent_tool_use_id":null})",
       R"({"kind":"thinking_tokens","estimated_tokens":null})"},
      {R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"thinking"}},"parent_tool_use_id":"toolu_5"})",
       R"({"kind":"note","reason":"stream_event"})"},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"comm"}}})",
       R"({"kind":"note","reason":"stream_event"})"},
      {R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"msg_01","usage":{"input_tokens":3}}}})",
       R"({"kind":"note","reason":"stream_event"})"},
      {R"({"type":"stream_event","event":"text_delta"})", R"({"kind":"note","reason":"stream_event"})"},
  });
}

TEST(ClaudeEventParse, ResultLines) {
  expect_cases({
      {R"({"type":"result","subtype":"success","is_error":false,"duration_ms":48211,"duration_api_ms":40130,"num_turns":7,"result":"Done: the tests pass.","session_id":"8f0c","total_cost_usd":0.1832,"usage":{"input_tokens":12},"modelUsage":{"claude-sonnet-4-5":{"inputTokens":12,"contextWindow":200000},"claude-haiku-4-5":{"inputTokens":3,"contextWindow":100000},"odd":5},"permission_denials":[],"terminal_reason":"completed","uuid":"r1"})",
       R"({"kind":"turn_end","subtype":"success","failed":false,"terminal_reason":"completed","result":"Done: the tests pass.","session_id":"8f0c","total_cost_usd":0.1832,"duration_ms":48211,"num_turns":7,"context_window":200000})"},
      {R"({"type":"result","subtype":"error_max_turns","duration_ms":1000,"num_turns":30,"total_cost_usd":0})",
       R"({"kind":"turn_end","subtype":"error_max_turns","failed":true,"terminal_reason":"","result":"","session_id":"","total_cost_usd":0.0,"duration_ms":1000,"num_turns":30,"context_window":null})"},
      {R"({"type":"result","subtype":"success","is_error":true,"result":"API Error: 529 Overloaded","total_cost_usd":"0.5"})",
       R"({"kind":"turn_end","subtype":"success","failed":true,"terminal_reason":"","result":"API Error: 529 Overloaded","session_id":"","total_cost_usd":null,"duration_ms":null,"num_turns":null,"context_window":null})"},
      {R"({"type":"result","subtype":"error_during_execution","is_error":false})",
       R"({"kind":"turn_end","subtype":"error_during_execution","failed":false,"terminal_reason":"","result":"","session_id":"","total_cost_usd":null,"duration_ms":null,"num_turns":null,"context_window":null})"},
      {R"({"type":"result","is_error":"no","subtype":"Success","duration_ms":12.5,"num_turns":18446744073709551615,"modelUsage":[{"contextWindow":1}]})",
       R"({"kind":"turn_end","subtype":"Success","failed":true,"terminal_reason":"","result":"","session_id":"","total_cost_usd":null,"duration_ms":null,"num_turns":null,"context_window":null})"},
      {R"({"type":"result","total_cost_usd":2,"duration_ms":-1,"modelUsage":{"m":{"contextWindow":1.5e5},"n":{"contextWindow":"200000"}}})",
       R"({"kind":"turn_end","subtype":"","failed":true,"terminal_reason":"","result":"","session_id":"","total_cost_usd":2.0,"duration_ms":-1,"num_turns":null,"context_window":null})"},
  });
}

TEST(ClaudeEventParse, ControlLinesLimitsAndTheRest) {
  expect_cases({
      {R"({"type":"control_request","request_id":"9c1e2f6b-71d0-4a3c-b8e5-2d4f6a8b0c1e","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"npm test","description":"Run the tests"},"permission_suggestions":[{"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"npm test:*"}],"behavior":"allow","destination":"localSettings"}],"blocked_path":null}})",
       R"({"kind":"ask","request_id":"9c1e2f6b-71d0-4a3c-b8e5-2d4f6a8b0c1e","subtype":"can_use_tool","tool_name":"Bash"})"},
      {R"({"type":"control_request","request_id":5,"request":"can_use_tool"})",
       R"({"kind":"ask","request_id":"","subtype":"","tool_name":""})"},
      {R"({"type":"control_response","response":{"subtype":"success","request_id":"studio-stop-after-1765432100000","response":{}}})",
       R"({"kind":"answered","request_id":"studio-stop-after-1765432100000","success":true})"},
      {R"({"type":"control_response","response":{"subtype":"error","request_id":"r-2","error":"No turn is running"}})",
       R"({"kind":"answered","request_id":"r-2","success":false})"},
      {R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed_warning","resetsAt":1765450800,"rateLimitType":"five_hour","utilization":0.91},"uuid":"l1","session_id":"s"})",
       R"({"kind":"limit","status":"allowed_warning","resets_at":1765450800})"},
      {R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":"soon"}})",
       R"({"kind":"limit","status":"rejected","resets_at":null})"},
      {R"({"type":"rate_limit_event","rate_limit_info":null})", R"({"kind":"limit","status":"","resets_at":null})"},
      {R"({"type":"tool_progress","tool_use_id":"toolu_1","tool_name":"Bash","elapsed_time_seconds":12})",
       R"({"kind":"progress","tool_name":"Bash","elapsed_seconds":12})"},
      {R"({"type":"tool_progress","tool_name":"Bash","elapsed_time_seconds":2.5})",
       R"({"kind":"progress","tool_name":"Bash","elapsed_seconds":0})"},
      {R"({"type":"tool_progress","tool_name":"Bash","elapsed_time_seconds":-3})",
       R"({"kind":"progress","tool_name":"Bash","elapsed_seconds":0})"},
      {R"({"type":"prompt_suggestion","uuid":"p1","suggestion":"Run the linter next"})",
       R"({"kind":"suggested","uuid":"p1","suggestion":"Run the linter next"})"},
      {R"({"type":"conversation_reset","uuid":"c1"})", R"({"kind":"cleared"})"},
      {R"({"type":"keep_alive"})", R"({"kind":"note","reason":"keep_alive"})"},
      {R"({"type":"command_lifecycle","command":"compact","state":"started"})",
       R"({"kind":"note","reason":"command_lifecycle"})"},
      {R"({"type":"Result","subtype":"success"})", R"({"kind":"unknown","reason":"Result"})"},
      {R"({"type":" user"})", R"({"kind":"unknown","reason":" user"})"},
      {R"({"type":"auth_status","isAuthenticating":true})", R"({"kind":"unknown","reason":"auth_status"})"},
      {R"({"subtype":"init"})", R"({"kind":"unknown","reason":""})"},
      {R"({"type":5})", R"({"kind":"unknown","reason":""})"},
      {R"({"type":"user\u0000"})", R"({"kind":"unknown","reason":"user\u0000"})"},
  });
}

TEST(ClaudeEventParse, LinesThatAreNoObjectAreBroken) {
  const std::vector<std::string> lines = {
      "",
      "   ",
      "null",
      "[1,2]",
      "\"text\"",
      "42",
      "{",
      "Error: spawn node ENOENT",
      R"({"type":"user"} {"type":"user"})",
      R"({"type":"keep_alive"},)",
      // A repeated key makes the line ambiguous: two readers could see two different lines.
      R"({"type":"keep_alive","type":"control_request","request_id":"r"})",
      R"({"type":"control_request","request":{"tool_name":"Read","tool_name":"Bash"}})",
      std::string("{\"type\":\"user\",\"uuid\":\"\xff\xfe\"}"),
      std::string("{\"type\":\"keep_alive\"}\0", 22),
      std::string("{\"type\":\"keep_alive\"}\0{\"type\":\"control_request\"}", 48),
      R"({"":1,"":2,"type":"keep_alive"})",
      std::string(100000, '['),
  };
  for (const std::string& line : lines) {
    ClaudeMessage m = claude_event_parse(line);
    EXPECT_EQ(m.kind(), ClaudeKind::broken) << line.substr(0, 80);
    EXPECT_TRUE(m.raw.is_null()) << line.substr(0, 80);
  }
  // White space around the object is JSON's own and does not break the line.
  EXPECT_EQ(describe(claude_event_parse(" {\"type\":\"keep_alive\"}\r")), R"({"kind":"note","reason":"keep_alive"})");
}

TEST(ClaudeEventParse, RawObjectAndToolInputsOutliveTheFirstMessage) {
  std::optional<ClaudeMessage> first = claude_event_parse(
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_1","name":"Write","input":{"file_path":"/home/dev/a.txt","content":"x"}}]},"uuid":"a9"})");
  ClaudeMessage copy = *first;
  first.reset();
  ASSERT_EQ(copy.kind(), ClaudeKind::said);
  EXPECT_EQ(copy.raw.get()["uuid"], "a9");
  const ToolUse& use = copy.as<ClaudeMessage::Said>()->tool_uses.at(0);
  EXPECT_EQ(use.input.get()["file_path"], "/home/dev/a.txt");
  // The raw object keeps what no field reads, as the program wrote it.
  ClaudeMessage init = claude_event_parse(R"({"type":"system","subtype":"init","apiKeySource":"ANTHROPIC_API_KEY","n":1.0,"m":1})");
  EXPECT_EQ(init.raw.get()["apiKeySource"], "ANTHROPIC_API_KEY");
  EXPECT_TRUE(init.raw.get()["n"].is_number_float());
  EXPECT_TRUE(init.raw.get()["m"].is_number_integer());
}

TEST(ClaudeEventParse, ToolInputPastTheDepthLimitMakesTheLineBroken) {
  // Fifty thousand levels: a copy or a recursive walk of this value would exhaust the stack.
  const auto line_of = [](size_t depth) {
    std::string line = R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"X","input":)";
    return line + std::string(depth, '[') + std::string(depth, ']') + "}]}}";
  };
  ClaudeMessage deep = claude_event_parse(line_of(50000));
  EXPECT_EQ(deep.kind(), ClaudeKind::broken);
  EXPECT_TRUE(deep.raw.is_null());
  // Five levels of the line itself come before the input.
  ClaudeMessage at_limit = claude_event_parse(line_of(kJsonDepthLimit - 5));
  ASSERT_EQ(at_limit.kind(), ClaudeKind::said);
  EXPECT_TRUE(at_limit.as<ClaudeMessage::Said>()->tool_uses.at(0).input.get().is_array());
}

TEST(ClaudeKindText, WordsInEventKindOrder) {
  const std::vector<std::string_view> words = {
      "init", "prompt", "tool_result", "said", "partial", "turn_end", "limit", "denied",
      "task_started", "background", "task_done", "progress", "compacted", "cleared", "ask", "answered",
      "thinking_tokens", "thought", "suggested", "note", "unknown", "broken"};
  for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(claude_kind_text(static_cast<ClaudeKind>(i)), words[i]);
}

TEST(ClaudeInputTokens, AddsTheThreeCounts) {
  struct Row {
    const char* usage;
    std::optional<int64_t> tokens;
  };
  const int64_t top = std::numeric_limits<int64_t>::max();
  const std::vector<Row> rows = {
      {R"({"input_tokens":10,"cache_read_input_tokens":200,"cache_creation_input_tokens":0,"output_tokens":99})", 210},
      {R"({"input_tokens":0,"cache_read_input_tokens":0,"cache_creation_input_tokens":0})", std::nullopt},
      {R"({"input_tokens":10.0,"cache_read_input_tokens":5})", 5},
      {R"({"cache_creation_input_tokens":7})", 7},
      {R"({"output_tokens":50})", std::nullopt},
      {R"({"input_tokens":"10"})", std::nullopt},
      {R"({"input_tokens":-5,"cache_read_input_tokens":10})", 5},
      {R"({"input_tokens":18446744073709551615,"cache_read_input_tokens":3})", 3},
      {R"({"input_tokens":9223372036854775807,"cache_read_input_tokens":5})", top},
      {"null", std::nullopt},
      {"[10]", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(claude_input_tokens(Json::parse(r.usage)), r.tokens) << r.usage;
}

TEST(ClaudeControlResponse, ExactLines) {
  struct Row {
    std::string request_id;
    const char* answer;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"r-1", R"({"behavior":"deny","message":"no"})",
       R"({"type":"control_response","response":{"subtype":"success","request_id":"r-1","response":{"behavior":"deny","message":"no"}}})"
       "\n"},
      {"", R"({"behavior":"allow","updatedInput":{"command":"npm test","description":"Run the tests"}})",
       R"({"type":"control_response","response":{"subtype":"success","request_id":"","response":{"behavior":"allow","updatedInput":{"command":"npm test","description":"Run the tests"}}}})"
       "\n"},
      // The answer is copied as given, its member order included; the envelope says success
      // whatever the answer says.
      {"9c1e2f6b", R"({"subtype":"error","message":"stopped by the owner","behavior":"deny","interrupt":true})",
       R"({"type":"control_response","response":{"subtype":"success","request_id":"9c1e2f6b","response":{"subtype":"error","message":"stopped by the owner","behavior":"deny","interrupt":true}}})"
       "\n"},
      {R"(a"b\c)", "null",
       R"({"type":"control_response","response":{"subtype":"success","request_id":"a\"b\\c","response":null}})"
       "\n"},
      {"line\nbreak", R"(["x",1.5])",
       R"({"type":"control_response","response":{"subtype":"success","request_id":"line\nbreak","response":["x",1.5]}})"
       "\n"},
      // Bytes that are not UTF-8 are replaced rather than failing the answer.
      {"r\xff", "{}",
       "{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"r\xef\xbf\xbd\",\"response\":{}}}\n"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(claude_control_response_write(r.request_id, Json::parse(r.answer)), r.line) << r.request_id;
  }
}

TEST(ClaudeControlResponse, ReadsBackAsAnAnswer) {
  std::string line = claude_control_response_write("req_7", Json{{"behavior", "allow"}, {"updatedInput", Json::object()}});
  ASSERT_TRUE(line.ends_with('\n'));
  line.pop_back();
  EXPECT_EQ(describe(claude_event_parse(line)), R"({"kind":"answered","request_id":"req_7","success":true})");
}

TEST(ClaudeControlRequest, Interrupt) {
  EXPECT_EQ(claude_control_request("studio-stop-after-1765432100000"),
            R"({"type":"control_request","request_id":"studio-stop-after-1765432100000","request":{"subtype":"interrupt"}})"
            "\n");
  EXPECT_EQ(claude_control_request("q\""),
            R"({"type":"control_request","request_id":"q\"","request":{"subtype":"interrupt"}})"
            "\n");
}

TEST(ClaudeSimilar, JsonForm) {
  EXPECT_EQ(json_dump(similar_to_json(Similar{SimilarKind::folder_read, "", "", "", false})),
            R"({"kind":"folder_read","value":"","tool":"","content":"","may_allow":false})");
  EXPECT_EQ(json_dump(similar_to_json(Similar{SimilarKind::command_prefix, "npm run", "Bash", "npm run:*", true})),
            R"({"kind":"command_prefix","value":"npm run","tool":"Bash","content":"npm run:*","may_allow":true})");
}

TEST(ClaudeSimilar, KindWordsReadBack) {
  const std::vector<std::string_view> words = {"command_prefix", "folder_read", "folder_edit", "domain",
                                               "tool",           "folder",      "other"};
  for (size_t i = 0; i < words.size(); ++i) {
    auto kind = static_cast<SimilarKind>(i);
    EXPECT_EQ(similar_kind_text(kind), words[i]);
    EXPECT_EQ(similar_kind_parse(words[i]), kind);
  }
  for (std::string_view bad : {"", "Folder_read", "domain ", "path", "command"}) {
    EXPECT_EQ(similar_kind_parse(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tv
