// Throughput of reading Claude Code's stream-json output: passes every line of a long
// stream through the per-line work of a run for about two seconds and reports lines per
// second, with the time of each step.
//
//   claude_stream_bench [--stream FILE] [--megabytes N] [--seconds S] [--save FILE]
//
// Without --stream it makes a stream of about N (default 4) megabytes that looks like a
// long session: init, replayed prompts, text and thinking deltas, assistant messages with
// text, thinking and tool calls (some carrying whole files), tool results, permission
// requests and their answers, tool progress, hooks, rate-limit readings and turn results.
// --save writes that stream to a file, so the same lines can be measured again later.
//
// Each line goes through the steps in `steps`, in order: parsing, reading its fields, and
// storing it as a run event in a database file. A new step is one more entry there; it
// gets its own column in the report.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "engine/agents/claude/stream.h"
#include "engine/base/json.h"
#include "engine/run/store.h"
#include "engine/store/db.h"

namespace {

using Clock = std::chrono::steady_clock;

// A small fixed-seed generator, so that every run makes the same stream.
struct Dice {
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

const char* const kWords[] = {"the", "build", "test", "file", "function", "returns", "error", "value", "config",
                              "module", "import", "server", "request", "handler", "list", "update", "check",
                              "because", "then", "path", "cache", "string", "index", "route", "render"};

std::string words(Dice& dice, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += (dice.below(12) == 0) ? ".\n" : " ";
    out += kWords[dice.below(std::size(kWords))];
  }
  return out;
}

std::string code_file(Dice& dice, size_t lines) {
  std::string out;
  for (size_t i = 0; i < lines; ++i) {
    out += "  const " + std::string(kWords[dice.below(std::size(kWords))]) + "_" + std::to_string(i) + " = " +
           kWords[dice.below(std::size(kWords))] + "(\"" + words(dice, 3) + "\");\n";
  }
  return out;
}

std::string uuid(Dice& dice) {
  char b[40];
  uint64_t a = dice.next(), c = dice.next();
  std::snprintf(b, sizeof b, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>(a & 0xffff), static_cast<unsigned>((a >> 16) & 0xfff),
                static_cast<unsigned>(0x8000 | (c & 0x3fff)), static_cast<unsigned long long>(c >> 16));
  return b;
}

// One session's lines until the stream holds at least `bytes`.
std::vector<std::string> stream_make(size_t bytes) {
  using tv::Json;
  Dice dice;
  const std::string session = uuid(dice);
  std::vector<std::string> lines;
  size_t total = 0;
  auto add = [&](const Json& j) {
    lines.push_back(tv::json_dump(j));
    total += lines.back().size() + 1;
  };
  auto delta = [&](const Json& event, const Json& parent) {
    add({{"type", "stream_event"}, {"event", event}, {"session_id", session}, {"parent_tool_use_id", parent},
         {"uuid", uuid(dice)}});
  };
  const Json null_parent;
  add({{"type", "system"}, {"subtype", "init"}, {"cwd", "/home/dev/shop"}, {"session_id", session},
       {"tools", {"Task", "Bash", "Glob", "Grep", "Read", "Edit", "Write", "WebFetch", "TodoWrite"}},
       {"mcp_servers", Json::array()}, {"model", "claude-sonnet-4-5-20250929"}, {"permissionMode", "default"},
       {"slash_commands", {"compact", "review", "init"}}, {"apiKeySource", "none"},
       {"claude_code_version", "2.0.14"}, {"output_style", "default"}, {"uuid", uuid(dice)}});
  const char* const tools[] = {"Bash", "Read", "Edit", "Write", "Grep", "TodoWrite"};
  int64_t context = 12000;
  for (int turn = 0; total < bytes; ++turn) {
    add({{"type", "user"}, {"message", {{"role", "user"}, {"content", words(dice, 20 + dice.below(60))}}},
         {"parent_tool_use_id", null_parent}, {"session_id", session}, {"uuid", uuid(dice)}, {"isReplay", true}});
    const int steps = 2 + static_cast<int>(dice.below(6));
    for (int step = 0; step < steps && total < bytes; ++step) {
      delta({{"type", "message_start"}, {"message", {{"id", "msg_" + std::to_string(turn * 10 + step)}}}}, null_parent);
      delta({{"type", "content_block_start"},
             {"index", 0},
             {"content_block", {{"type", "thinking"}, {"thinking", ""}}}},
            null_parent);
      for (size_t i = 0, n = 3 + dice.below(8); i < n; ++i) {
        delta({{"type", "content_block_delta"}, {"index", 0},
               {"delta", {{"type", "thinking_delta"}, {"thinking", words(dice, 6)}}}},
              null_parent);
      }
      std::string said;
      for (size_t i = 0, n = 5 + dice.below(25); i < n; ++i) {
        std::string piece = words(dice, 1 + dice.below(4)) + " ";
        said += piece;
        delta({{"type", "content_block_delta"}, {"index", 1}, {"delta", {{"type", "text_delta"}, {"text", piece}}}},
              null_parent);
      }
      const std::string tool = tools[dice.below(std::size(tools))];
      const std::string tool_id = "toolu_01" + uuid(dice).substr(0, 20);
      Json input;
      if (tool == "Bash") {
        input = {{"command", "npm run " + std::string(kWords[dice.below(std::size(kWords))])},
                 {"description", words(dice, 4)}};
      } else if (tool == "Write") {
        input = {{"file_path", "/home/dev/shop/src/" + std::string(kWords[dice.below(std::size(kWords))]) + ".ts"},
                 {"content", code_file(dice, 40 + dice.below(120))}};
      } else if (tool == "Edit") {
        input = {{"file_path", "/home/dev/shop/src/app.ts"}, {"old_string", code_file(dice, 3)},
                 {"new_string", code_file(dice, 4)}};
      } else if (tool == "TodoWrite") {
        input = {{"todos", {{{"content", words(dice, 5)}, {"status", "in_progress"}, {"activeForm", words(dice, 5)}}}}};
      } else {
        input = {{"pattern", std::string(kWords[dice.below(std::size(kWords))])}, {"path", "/home/dev/shop/src"}};
      }
      context += static_cast<int64_t>(dice.below(4000));
      add({{"type", "assistant"},
           {"message",
            {{"id", "msg_" + std::to_string(turn * 10 + step)},
             {"type", "message"},
             {"role", "assistant"},
             {"model", "claude-sonnet-4-5-20250929"},
             {"content",
              {{{"type", "thinking"}, {"thinking", words(dice, 30)}, {"signature", "EuYBCkQYAiJA" + uuid(dice)}},
               {{"type", "text"}, {"text", said}},
               {{"type", "tool_use"}, {"id", tool_id}, {"name", tool}, {"input", input}}}},
             {"stop_reason", nullptr},
             {"usage",
              {{"input_tokens", 4},
               {"cache_creation_input_tokens", dice.below(3000)},
               {"cache_read_input_tokens", context},
               {"output_tokens", 200 + dice.below(900)},
               {"service_tier", "standard"}}}}},
           {"parent_tool_use_id", null_parent},
           {"session_id", session},
           {"uuid", uuid(dice)}});
      if (tool == "Bash" || tool == "Write") {
        const std::string request_id = uuid(dice);
        add({{"type", "control_request"},
             {"request_id", request_id},
             {"request",
              {{"subtype", "can_use_tool"},
               {"tool_name", tool},
               {"input", input},
               {"permission_suggestions",
                {{{"type", "addRules"},
                  {"rules", {{{"toolName", tool}, {"ruleContent", "npm run:*"}}}},
                  {"behavior", "allow"},
                  {"destination", "localSettings"}}}},
               {"blocked_path", nullptr}}}});
        add({{"type", "system"}, {"subtype", "hook_response"}, {"hook_name", "PreToolUse:" + tool},
             {"stdout", ""}, {"exit_code", 0}, {"session_id", session}, {"uuid", uuid(dice)}});
        for (int s = 1; s <= static_cast<int>(dice.below(4)); ++s) {
          add({{"type", "tool_progress"}, {"tool_use_id", tool_id}, {"tool_name", tool},
               {"elapsed_time_seconds", s}, {"session_id", session}, {"uuid", uuid(dice)}});
        }
      }
      const bool failed = dice.below(10) == 0;
      add({{"type", "user"},
           {"message",
            {{"role", "user"},
             {"content",
              {{{"tool_use_id", tool_id},
                {"type", "tool_result"},
                {"content", tool == "Read" || tool == "Grep" ? code_file(dice, 20 + dice.below(80)) : words(dice, 12)},
                {"is_error", failed}}}}}},
           {"parent_tool_use_id", null_parent},
           {"session_id", session},
           {"uuid", uuid(dice)},
           {"tool_use_result", {{"stdout", words(dice, 10)}, {"stderr", ""}, {"interrupted", false}}}});
    }
    if (turn % 7 == 3) {
      add({{"type", "rate_limit_event"},
           {"rate_limit_info",
            {{"status", "allowed_warning"}, {"resetsAt", 1765450800 + turn}, {"rateLimitType", "five_hour"},
             {"utilization", 0.8}}},
           {"uuid", uuid(dice)},
           {"session_id", session}});
    }
    add({{"type", "result"},
         {"subtype", "success"},
         {"is_error", false},
         {"duration_ms", 20000 + dice.below(90000)},
         {"duration_api_ms", 15000 + dice.below(60000)},
         {"num_turns", steps},
         {"result", words(dice, 25)},
         {"session_id", session},
         {"total_cost_usd", 0.01 * static_cast<double>(1 + dice.below(40))},
         {"usage", {{"input_tokens", 40}, {"output_tokens", 3000}}},
         {"modelUsage",
          {{"claude-sonnet-4-5-20250929", {{"inputTokens", 40}, {"contextWindow", 200000}}},
           {"claude-haiku-4-5", {{"inputTokens", 900}, {"contextWindow", 200000}}}}},
         {"permission_denials", Json::array()},
         {"terminal_reason", "completed"},
         {"uuid", uuid(dice)}});
  }
  return lines;
}

std::vector<std::string> stream_read(const char* path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

// What one line carries from step to step.
struct LineWork {
  std::string_view line;
  tv::ClaudeMessage message;
};

struct Step {
  const char* name;
  std::function<void(LineWork&)> run;
  Clock::duration spent{};
};

}  // namespace

int main(int argc, char** argv) {
  const char* stream_path = nullptr;
  const char* save_path = nullptr;
  double megabytes = 4.0;
  double seconds = 2.0;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 == argc) {
      std::fprintf(stderr, "claude_stream_bench: %s needs a value\n", argv[i]);
      return 2;
    }
    if (!std::strcmp(argv[i], "--stream")) stream_path = argv[i + 1];
    else if (!std::strcmp(argv[i], "--save")) save_path = argv[i + 1];
    else if (!std::strcmp(argv[i], "--megabytes")) megabytes = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    else {
      std::fprintf(stderr, "claude_stream_bench: unknown switch %s\n", argv[i]);
      return 2;
    }
  }
  const std::vector<std::string> lines =
      stream_path ? stream_read(stream_path) : stream_make(static_cast<size_t>(megabytes * 1024 * 1024));
  if (lines.empty()) {
    std::fprintf(stderr, "claude_stream_bench: no lines\n");
    return 1;
  }
  size_t bytes = 0;
  for (const std::string& l : lines) bytes += l.size() + 1;
  if (save_path) {
    std::ofstream out(save_path, std::ios::binary);
    for (const std::string& l : lines) out << l << '\n';
  }

  // The database of the store step, in a fresh folder that is removed at the end.
  char folder_template[] = "/tmp/claude-stream-bench-XXXXXX";
  const char* folder = mkdtemp(folder_template);
  if (!folder) {
    std::fprintf(stderr, "claude_stream_bench: no scratch folder\n");
    return 1;
  }
  const std::string db_path = std::string(folder) + "/bench.db";
  auto opened = tv::db_open(db_path);
  if (!opened) {
    std::fprintf(stderr, "claude_stream_bench: %s\n", opened.error().display().c_str());
    return 1;
  }
  std::shared_ptr<tv::Db> db = *opened;
  auto run = tv::run_insert(*db, "claude", "bench", "bench", folder, "stream", "claude");
  if (!run) return 1;
  const int64_t run_id = *run;

  std::map<std::string, size_t> kinds;  // counted on the first pass only
  bool first_pass = true;
  uint64_t checksum = 0;  // keeps the work from being optimised away
  std::vector<Step> steps = {
      {"parse", [](LineWork& w) { w.message = tv::claude_event_parse(w.line); }},
      {"fields",
       [&](LineWork& w) {
         if (first_pass) ++kinds[std::string(tv::claude_kind_text(w.message.kind()))];
         checksum += static_cast<uint64_t>(w.message.kind());
         if (auto* said = w.message.as<tv::ClaudeMessage::Said>()) {
           checksum += said->tool_uses.size() + said->text.size();
         }
       }},
      {"store",
       [&](LineWork& w) {
         // The run event row of the line, in a real database file; a uuid already stored
         // (every pass after the first) is ignored by the database, as in a run.
         const tv::Json& raw = w.message.raw.get();
         std::optional<std::string> uuid;
         if (raw.is_object()) {
           auto it = raw.find("uuid");
           if (it != raw.end() && it->is_string()) uuid = it->get<std::string>();
         }
         tv::run_event_note_text(*db, run_id, tv::claude_kind_text(w.message.kind()),
                                 uuid ? std::optional<std::string_view>(*uuid) : std::nullopt, w.line);
       }},
  };

  size_t done = 0;
  const auto start = Clock::now();
  auto now = start;
  while (std::chrono::duration<double>(now - start).count() < seconds) {
    for (const std::string& l : lines) {
      LineWork work{l, {}};
      for (Step& s : steps) {
        const auto t0 = Clock::now();
        s.run(work);
        s.spent += Clock::now() - t0;
      }
    }
    done += lines.size();
    first_pass = false;
    now = Clock::now();
  }
  const double elapsed = std::chrono::duration<double>(now - start).count();
  const double passes = static_cast<double>(done) / static_cast<double>(lines.size());
  std::printf("%zu lines, %.2f MB in the stream; %zu lines in %.2f s: %.0f lines per second, %.1f MB/s\n", lines.size(),
              static_cast<double>(bytes) / (1024 * 1024), done, elapsed, static_cast<double>(done) / elapsed,
              passes * static_cast<double>(bytes) / (1024 * 1024) / elapsed);
  for (const Step& s : steps) {
    const double us = std::chrono::duration<double, std::micro>(s.spent).count() / static_cast<double>(done);
    std::printf("  %-8s %8.2f us per line\n", s.name, us);
  }
  std::printf("kinds:");
  for (const auto& [word, n] : kinds) std::printf(" %s %zu", word.c_str(), n);
  std::printf("\nchecksum %llu\n", static_cast<unsigned long long>(checksum));
  db.reset();
  std::filesystem::remove_all(folder);
  return 0;
}
