// The one-question run of Grok.
#include "engine/asks/grok.h"

#include <array>
#include <filesystem>

#include "engine/base/text.h"

namespace tv {

namespace {

constexpr std::string_view kZeroWidthSpace = "\xE2\x80\x8B";
constexpr size_t kGrokErrorChars = 400;
constexpr std::array<std::string_view, 4> kGrokEfforts = {"low", "medium", "high", "xhigh"};

// Grok's extras taken over from other tools; none of them belongs in one question.
constexpr std::array<std::string_view, 10> kGrokExtrasOff = {
    "GROK_CLAUDE_SKILLS_ENABLED", "GROK_CLAUDE_RULES_ENABLED", "GROK_CLAUDE_AGENTS_ENABLED",
    "GROK_CLAUDE_MCPS_ENABLED",   "GROK_CLAUDE_HOOKS_ENABLED", "GROK_CURSOR_SKILLS_ENABLED",
    "GROK_CURSOR_RULES_ENABLED",  "GROK_CURSOR_AGENTS_ENABLED", "GROK_CURSOR_MCPS_ENABLED",
    "GROK_CURSOR_HOOKS_ENABLED"};

std::string grok_name_of(const Json& item) { return json_text_member(item, "name").value_or(""); }

}  // namespace

std::string grok_at_guard(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '@') out += kZeroWidthSpace;
  }
  return out;
}

std::string grok_at_unguard(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '@' && text.substr(i + 1).starts_with(kZeroWidthSpace)) i += kZeroWidthSpace.size();
  }
  return out;
}

ChildProgram grok_cli_invocation(const std::string& program, const std::optional<std::string>& account_folder,
                                 const std::string& model, const std::string& prompt_file, bool web,
                                 const std::string& folder, const std::string& system) {
  ChildProgram c;
  c.program = program;
  c.folder = folder;
  c.args = {"--prompt-file", prompt_file, "-m", model, "--output-format", "streaming-messages-json",
            "--tools", web ? "web_search,web_fetch" : "web_search", "--disallowed-tools", "search_tool,use_tool"};
  if (!web) c.args.emplace_back("--disable-web-search");
  for (std::string_view a : {"--no-subagents", "--no-plan", "--deny", "MCPTool", "--deny", "Bash", "--deny", "Write",
                             "--deny", "Edit", "--system-prompt-override"})
    c.args.emplace_back(a);
  c.args.push_back(system);
  for (std::string_view name : kGrokExtrasOff) c.env.emplace_back(std::string(name), "false");
  c.env.emplace_back("GROK_MEMORY", "0");
  c.env.emplace_back("GROK_SUBAGENTS", "0");
  c.env.emplace_back("GROK_DISABLE_AUTOUPDATER", "1");
  c.env.emplace_back("RUDEZED_EVOV_OFF", "1");
  c.env_remove = {"XAI_API_KEY", "GROK_CODE_XAI_API_KEY"};
  if (account_folder) c.env.emplace_back("GROK_HOME", *account_folder);
  agent_entries_add(c);
  return c;
}

std::string ask_grok_label(const AskWay& way) { return "grok:" + way.model; }

std::optional<AskFailure> ask_grok_tool_check(const Json& items, bool web) {
  if (!items.is_array()) return std::nullopt;
  for (const Json& item : items) {
    const auto type = json_text_member(item, "type");
    if (type == "server_tool_use") {
      if (!web)
        return AskFailure::failed("Grok searched (" + grok_name_of(item) + ") in a step that does not search; the step was stopped");
    } else if (type == "tool_use") {
      const std::string name = grok_name_of(item);
      const Json& input = json_member(item, "input");
      const bool backend = json_member(input, "backend").is_boolean() && json_member(input, "backend").get<bool>();
      const bool web_tool = name == "web_search" || name == "web_fetch" ||
                            (backend && json_text_member(input, "variant") == "WebSearch");
      if (!web || !web_tool)
        return AskFailure::failed("Grok used a tool it was not given (" + name + "); the step was stopped");
    }
  }
  return std::nullopt;
}

std::optional<AskFailure> ask_grok_event_check(const Json& event, bool web) {
  const auto type = json_text_member(event, "type");
  if (type == "assistant") return ask_grok_tool_check(json_member(json_member(event, "message"), "content"), web);
  if (type == "system" && json_text_member(event, "subtype") == "init") {
    const auto session = json_text_member(event, "session_id");
    if (!session || session->empty()) return std::nullopt;
    const std::string source = json_text_member(event, "apiKeySource").value_or("");
    if (source == "oauth") return std::nullopt;
    return AskFailure::failed("Grok was not running on the subscription signed in to it (it said `" + source +
                              "`); the step was stopped");
  }
  return std::nullopt;
}

AskResult ask_grok_stream_read(const std::vector<std::string>& lines, const std::string& model, bool web,
                               const std::string& tail) {
  std::optional<Json> result;
  for (const std::string& line : lines) {
    auto event = json_parse(line);
    if (!event || !event->is_object()) continue;
    if (auto failure = ask_grok_event_check(*event, web)) return std::unexpected(*failure);
    if (json_text_member(*event, "type") == "result") result = std::move(*event);
  }
  if (!result) {
    std::string text(text_trim("Grok ended without an answer " + tail));
    if (ask_limit_text_match(tail)) return std::unexpected(AskFailure::limit(std::move(text)));
    return std::unexpected(AskFailure::failed(std::move(text)));
  }
  const Json& event = *result;
  const std::string r = json_text_member(event, "result").value_or("");
  const bool is_error = json_member(event, "is_error").is_boolean() && json_member(event, "is_error").get<bool>();
  if (!is_error && json_text_member(event, "subtype") == "success" && !text_trim(r).empty()) {
    AskAnswer a;
    a.text = grok_at_unguard(text_trim(r));
    a.tokens = usage_token_total(json_member(event, "usage"));
    a.model = ask_answer_model(event, model);
    a.cost = json_number_or_zero(event, "total_cost_usd");
    return a;
  }
  std::string source;
  const Json& errors = json_member(event, "errors");
  if (errors.is_array()) {
    for (const Json& e : errors) {
      if (!e.is_string()) continue;
      if (!source.empty()) source += ' ';
      source += e.get<std::string>();
    }
  }
  if (source.empty()) source = r;
  std::string message = ask_first_chars(source, kGrokErrorChars);
  if (text_trim(message).empty()) message = json_text_member(event, "subtype").value_or("no answer");
  if (ask_limit_text_match(message)) return std::unexpected(AskFailure::limit(std::move(message)));
  return std::unexpected(AskFailure::failed("Grok could not answer: " + message));
}

AskResult agent_ask_grok(const AskWay& way, const AskRequest& request, AskStop& stop) {
  if (auto made = ask_folder_make(way.scratch); !made) return std::unexpected(AskFailure::failed(made.error().display()));
  const std::string prompt_file = (std::filesystem::path(way.scratch) / "grok-prompt.txt").string();
  const std::string prompt = grok_at_guard(request.preamble + request.system + "\n\n" + request.question + "\n");
  if (auto written = ask_file_write(prompt_file, prompt); !written)
    return std::unexpected(AskFailure::failed(written.error().display()));
  const std::string system(request.preamble.empty() ? kGrokAskSystem : kGrokWriterSystem);
  ChildProgram command =
      grok_cli_invocation(way.program, way.account_folder, way.model, prompt_file, request.web, way.scratch, system);
  if (one_of(kGrokEfforts, request.effort)) {
    command.args.emplace_back("--reasoning-effort");
    command.args.push_back(request.effort);
  }

  std::vector<std::string> lines;
  AskProgramSteps steps;
  // Grok reads its prompt from the file: its standard input is closed at once.
  steps.close_input = true;
  steps.on_stdout = [&](const std::string& line) {
    lines.push_back(line);
    auto event = json_parse(line);
    if (!event || !event->is_object()) return false;
    if (json_text_member(*event, "type") == "result") return true;
    return ask_grok_event_check(*event, request.web).has_value();
  };
  auto read = ask_program_run(way.scratch, command, request.time_limit, stop, steps);
  if (!read) return std::unexpected(read.error());
  if (read->error) return std::unexpected(ask_error_failure(*read->error, read->tail));
  return ask_grok_stream_read(lines, way.model, request.web, read->tail);
}

}  // namespace tv
