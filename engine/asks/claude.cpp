// The one-question run of Claude Code.
#include "engine/asks/claude.h"

#include <filesystem>

#include "engine/base/text.h"

namespace tv {

namespace {

constexpr size_t kClaudeErrorChars = 400;

// C4: one compact JSON line with the preamble and the question.
std::string claude_question_line(const AskRequest& request) {
  Json content = Json::array();
  content.push_back(Json{{"type", "text"}, {"text", request.preamble + request.question}});
  Json line{{"type", "user"}, {"message", Json{{"role", "user"}, {"content", std::move(content)}}}};
  return json_dump(line) + "\n";
}

}  // namespace

std::string ask_claude_label(const AskWay& way) { return way.model; }

ChildProgram ask_claude_command(const AskWay& way, const AskRequest& request, const std::string& system_file) {
  ChildProgram c;
  c.program = way.program;
  c.folder = way.scratch;
  std::string tools;
  auto add_tool = [&tools](std::string_view name) {
    if (!tools.empty()) tools += ',';
    tools += name;
  };
  if (request.web) {
    add_tool("WebSearch");
    add_tool("WebFetch");
  }
  if (request.readable_folder) {
    add_tool("Read");
    add_tool("Glob");
    add_tool("Grep");
  }
  c.args = {"-p",           "--model",       way.model,       "--system-prompt-file", system_file,
            "--setting-sources", "project",  "--input-format", "stream-json",       "--output-format",
            "stream-json",  "--verbose",     "--no-session-persistence", "--tools", tools};
  if (!tools.empty()) {
    c.args.push_back("--allowedTools");
    c.args.push_back(tools);
  }
  if (request.readable_folder) {
    c.args.push_back("--add-dir");
    c.args.push_back(*request.readable_folder);
  }
  if (way.account_folder) {
    c.env.emplace_back("CLAUDE_CONFIG_DIR", *way.account_folder);
  } else {
    c.env_remove.emplace_back("CLAUDE_CONFIG_DIR");
  }
  c.env.emplace_back("RUDEZED_EVOV_OFF", "1");
  agent_entries_add(c);
  return c;
}

std::optional<AskFailure> ask_claude_key_check(const Json& event) {
  if (json_text_member(event, "type") != "system" || json_text_member(event, "subtype") != "init") return std::nullopt;
  const Json& source = json_member(event, "apiKeySource");
  if (!source.is_string()) return std::nullopt;
  const std::string value = source.get<std::string>();
  if (value.empty() || value == "none") return std::nullopt;
  return AskFailure::failed("Claude Code was not running on the subscription signed in to it (it said `" + value +
                            "`); the step was stopped");
}

AskResult ask_claude_result_read(const Json& event, const std::string& model) {
  const Json& result = json_member(event, "result");
  const std::string r = result.is_string() ? result.get<std::string>() : std::string();
  const bool is_error = json_member(event, "is_error").is_boolean() && json_member(event, "is_error").get<bool>();
  const bool success = !is_error && json_text_member(event, "subtype") == "success" && !text_trim(r).empty();
  if (success) {
    AskAnswer a;
    a.text = std::string(text_trim(r));
    a.tokens = usage_token_total(json_member(event, "usage"));
    a.model = ask_answer_model(event, model);
    a.cost = json_number_or_zero(event, "total_cost_usd");
    return a;
  }
  std::string e = ask_first_chars(r, kClaudeErrorChars);
  if (ask_limit_text_match(e)) return std::unexpected(AskFailure::limit(std::move(e)));
  return std::unexpected(AskFailure::failed("Claude Code could not answer: " + e));
}

AskResult agent_ask_claude(const AskWay& way, const AskRequest& request, AskStop& stop) {
  if (auto made = ask_folder_make(way.scratch); !made) return std::unexpected(AskFailure::failed(made.error().display()));
  const std::string system_file = (std::filesystem::path(way.scratch) / "system.txt").string();
  if (auto written = ask_file_write(system_file, request.system); !written)
    return std::unexpected(AskFailure::failed(written.error().display()));
  const ChildProgram command = ask_claude_command(way, request, system_file);

  std::optional<Json> result_event;
  std::optional<AskFailure> found;
  AskProgramSteps steps;
  // Standard input stays open after the question: Claude Code reads a stream of messages.
  steps.input = claude_question_line(request);
  steps.on_stdout = [&](const std::string& line) {
    auto event = json_parse(line);
    if (!event || !event->is_object()) return false;
    if (json_text_member(*event, "type") == "result") {
      result_event = std::move(*event);
      return true;
    }
    found = ask_claude_key_check(*event);
    return found.has_value();
  };
  auto read = ask_program_run(way.scratch, command, request.time_limit, stop, steps);
  if (!read) return std::unexpected(read.error());
  if (read->error) return std::unexpected(ask_error_failure(*read->error, read->tail));
  if (found) return std::unexpected(*found);
  if (result_event) return ask_claude_result_read(*result_event, way.model);
  const std::string text(text_trim("Claude Code ended without an answer " + read->tail));
  if (ask_limit_text_match(read->tail)) return std::unexpected(AskFailure::limit(text));
  return std::unexpected(AskFailure::failed(text));
}

}  // namespace tv
