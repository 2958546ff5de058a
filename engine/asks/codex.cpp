// The one-question run of Codex.
#include "engine/asks/codex.h"

#include <array>
#include <filesystem>

#include "engine/base/text.h"

namespace tv {

namespace {

// Features of Codex that could act, reach out or remember; none belongs in one question.
constexpr std::array<std::string_view, 12> kCodexOffFeatures = {
    "shell_tool", "unified_exec", "apps",        "plugins",  "multi_agent",  "view_image",
    "image_generation", "browser_use", "computer_use", "memories", "skill_search", "tool_suggest"};

constexpr std::array<std::string_view, 4> kCodexEfforts = {"low", "medium", "high", "xhigh"};

// A model name that can go on the command line as it is.
bool codex_model_plain(std::string_view model) {
  if (text_trim(model).empty()) return false;
  for (char c : model) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string codex_text_or_empty(const Json& object, std::string_view key) {
  return json_text_member(object, key).value_or("");
}

// The words of an "error" or "turn.failed" event.
std::string codex_error_text(const Json& event) {
  if (auto m = json_text_member(json_member(event, "error"), "message")) return *m;
  if (auto m = json_text_member(event, "message")) return *m;
  return "Codex failed";
}

AskFailure codex_could_not(const std::string& text) {
  if (ask_limit_text_match(text)) return AskFailure::limit(text);
  return AskFailure::failed("Codex could not answer: " + text);
}

}  // namespace

std::string ask_codex_label(const AskWay& way) { return way.model.empty() ? "codex" : "codex:" + way.model; }

ChildProgram ask_codex_args(const std::string& program, const std::optional<std::string>& account_folder,
                            const std::string& model, const std::string& effort,
                            const std::optional<std::string>& schema_path, bool web, const std::string& folder) {
  ChildProgram c;
  c.program = program;
  c.folder = folder;
  c.args = {"exec",      "--json",    "--skip-git-repo-check",    "--ephemeral", "--ignore-user-config",
            "--ignore-rules", "--sandbox", "read-only", "-c", "approval_policy=\"never\"", "-c",
            web ? "web_search=\"live\"" : "web_search=\"disabled\""};
  for (std::string_view feature : kCodexOffFeatures) {
    c.args.emplace_back("--disable");
    c.args.emplace_back(feature);
  }
  if (codex_model_plain(model)) {
    c.args.emplace_back("-m");
    c.args.push_back(model);
  }
  if (one_of(kCodexEfforts, effort)) {
    c.args.emplace_back("-c");
    c.args.push_back("model_reasoning_effort=\"" + effort + "\"");
  }
  if (schema_path) {
    c.args.emplace_back("--output-schema");
    c.args.push_back(*schema_path);
  }
  c.args.emplace_back("-");
  c.env.emplace_back("RUDEZED_EVOV_OFF", "1");
  if (account_folder) c.env.emplace_back("CODEX_HOME", *account_folder);
  agent_entries_add(c);
  return c;
}

std::optional<std::string> ask_codex_tool_check(const Json& event, bool web) {
  const auto type = json_text_member(event, "type");
  if (type != "item.started" && type != "item.updated" && type != "item.completed") return std::nullopt;
  const Json& item = json_member(event, "item");
  if (!item.is_object()) return std::nullopt;
  const auto kind = json_text_member(item, "type");
  if (!kind) return std::nullopt;
  if (kind->empty() || *kind == "error" || *kind == "reasoning" || *kind == "agent_message") return std::nullopt;
  if (*kind == "web_search") return web ? std::nullopt : std::optional<std::string>("web_search");
  if (*kind == "mcp_tool_call") {
    const std::string server = codex_text_or_empty(item, "server");
    const std::string tool = codex_text_or_empty(item, "tool");
    if (server == "codex" && tool.starts_with("list_mcp_resource")) return std::nullopt;
    return std::string(text_trim("mcp_tool_call " + server + " " + tool));
  }
  return *kind;
}

AskResult ask_codex_events_read(const std::vector<std::string>& lines, bool web) {
  std::string answer;
  uint64_t tokens = 0;
  std::optional<std::string> last_error;
  for (const std::string& line : lines) {
    auto parsed = json_parse(line);
    if (!parsed || !parsed->is_object()) continue;
    const Json& event = *parsed;
    if (auto tool = ask_codex_tool_check(event, web))
      return std::unexpected(
          AskFailure::failed("Codex used a tool it was not given (" + *tool + "); the step was stopped"));
    const std::string type = codex_text_or_empty(event, "type");
    if (type == "error") {
      last_error = codex_error_text(event);
    } else if (type == "turn.failed") {
      return std::unexpected(codex_could_not(codex_error_text(event)));
    } else if (type == "turn.completed") {
      const Json& usage = json_member(event, "usage");
      Json counted = Json::object();
      if (usage.is_object()) {
        counted["input_tokens"] = json_member(usage, "input_tokens");
        counted["output_tokens"] = json_member(usage, "output_tokens");
      }
      tokens = usage_token_total(counted);
    } else if (type == "item.completed") {
      const Json& item = json_member(event, "item");
      const auto kind = json_text_member(item, "type");
      if (kind == "agent_message") answer = codex_text_or_empty(item, "text");
      if (kind == "error") last_error = json_text_member(item, "message");
    }
  }
  if (!text_trim(answer).empty()) return AskAnswer{std::string(text_trim(answer)), "", tokens, 0};
  if (last_error) return std::unexpected(codex_could_not(*last_error));
  return std::unexpected(AskFailure::failed("Codex ended without an answer"));
}

AskResult agent_ask_codex(const AskWay& way, const AskRequest& request, const std::vector<std::string>& pictures,
                          AskStop& stop) {
  if (auto made = ask_folder_make(way.scratch); !made) return std::unexpected(AskFailure::failed(made.error().display()));
  std::optional<std::string> schema_path;
  if (request.schema) {
    schema_path = (std::filesystem::path(way.scratch) / "answer.schema.json").string();
    if (auto written = ask_file_write(*schema_path, *request.schema); !written)
      return std::unexpected(AskFailure::failed(written.error().display()));
  }
  // Pictures are looked at without the web.
  ChildProgram command = ask_codex_args(way.program, way.account_folder, way.model, request.effort, schema_path,
                                        pictures.empty() && request.web, way.scratch);
  if (!pictures.empty()) {
    command.args.pop_back();
    for (const std::string& p : pictures) command.args.push_back("--image=" + p);
    command.args.emplace_back("-");
  }

  const std::string prompt = request.preamble + request.system + "\n\n" + request.question + "\n";
  std::vector<std::string> lines;
  AskProgramSteps steps;
  // Codex reads its whole prompt up to the end of input.
  steps.input = prompt;
  steps.close_input = true;
  steps.on_stdout = [&](const std::string& line) {
    lines.push_back(line);
    auto event = json_parse(line);
    if (!event || !event->is_object()) return false;
    const auto type = json_text_member(*event, "type");
    if (type == "turn.completed" || type == "turn.failed") return true;
    return ask_codex_tool_check(*event, request.web).has_value();
  };
  auto read = ask_program_run(way.scratch, command, request.time_limit, stop, steps);
  if (!read) return std::unexpected(read.error());
  if (read->error) return std::unexpected(ask_error_failure(*read->error, read->tail));
  AskResult result = ask_codex_events_read(lines, request.web);
  if (result) {
    result->model = ask_codex_label(way);
    return result;
  }
  if (result.error().kind == AskFailure::Kind::failed && result.error().text == "Codex ended without an answer") {
    const std::string_view tail = text_trim(read->tail);
    if (!tail.empty()) {
      std::string text = "Codex ended without an answer: " + read->tail;
      if (ask_limit_text_match(read->tail)) return std::unexpected(AskFailure::limit(std::move(text)));
      return std::unexpected(AskFailure::failed(std::move(text)));
    }
  }
  return result;
}

}  // namespace tv
