// The models Claude Code offers, asked of the program through its control protocol.
#include "engine/agents/claude/models.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/proc/child.h"
#include "engine/proc/start.h"

namespace tv {

namespace {

constexpr const char* kNoModelList = "the CLI gave no list of models";
constexpr const char* kModelsRequestId = "tollivane-models";

// The models of a control response to our request; null for any other line.
Json models_of_answer(const std::string& line) {
  auto parsed = json_parse(line);
  if (!parsed || json_member(*parsed, "type") != "control_response") return nullptr;
  const Json& response = json_member(*parsed, "response");
  if (json_member(response, "request_id") != kModelsRequestId) return nullptr;
  if (json_member(response, "subtype") != "success") return Json::object();  // answered, without a list
  return json_member(json_member(response, "response"), "models");
}

}  // namespace

std::expected<Json, std::string> cli_models_list(const std::string& program,
                                                 const std::optional<std::string>& config_dir) {
  ChildProgram request;
  request.program = program;
  request.args = {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"};
  request.folder = std::string(1, '/');
  if (config_dir) request.env.emplace_back("CLAUDE_CONFIG_DIR", *config_dir);
  auto child = child_start_in_job(request);
  if (!child) return std::unexpected(program_start_error_fmt(child.error()));
  const Json ask{{"type", "control_request"}, {"request_id", kModelsRequestId}, {"request", {{"subtype", "initialize"}}}};
  if (!child->input.write(json_dump(ask) + "\n")) return std::unexpected(kNoModelList);

  // The program may print other lines first; a program that never answers is given up on
  // (and ended with its job when `child` goes).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (auto message = child->lines.recv_until(deadline)) {
    const auto* line = std::get_if<ChildMessage::Line>(&message->value);
    if (!line) {
      // The program ended; lines still on their way come after the end unless drained.
      if (std::get<ChildMessage::End>(message->value).drained) break;
      continue;
    }
    if (line->stream != kStdout) continue;
    Json models = models_of_answer(line->text);
    if (models.is_null()) continue;
    child->input.close();
    if (!models.is_array()) return std::unexpected(kNoModelList);
    return models;
  }
  return std::unexpected(kNoModelList);
}

std::expected<std::string, std::string> claude_default_model_of(const Json& list) {
  if (list.is_array()) {
    for (const Json& entry : list) {
      if (json_member(entry, "value") != "default") continue;
      const Json& resolved = json_member(entry, "resolvedModel");
      if (!resolved.is_string()) break;
      const std::string model(text_trim(resolved.get<std::string>()));
      if (!model.empty() && model != "default") return model;
      break;
    }
  }
  return std::unexpected("it does not say which model it works with");
}

std::expected<std::string, std::string> claude_default_model_resolve(const std::string& program,
                                                                     const std::optional<std::string>& config_dir) {
  auto list = cli_models_list(program, config_dir);
  if (!list) return std::unexpected(list.error());
  return claude_default_model_of(*list);
}

namespace {

// A member's text; empty when it is missing or not a text.
std::string offer_member_text(const Json& entry, std::string_view key) {
  return json_text_member(entry, key).value_or(std::string());
}

// The label of an entry: its description up to the first " · " when that holds more than
// white space (kept untrimmed), else its display name.
std::string offer_entry_label(const Json& entry) {
  const std::string description = offer_member_text(entry, "description");
  const std::string first = description.substr(0, description.find(" \u00b7 "));
  if (!text_trim(first).empty()) return first;
  return offer_member_text(entry, "displayName");
}

}  // namespace

Json model_to_json(const Model& model) {
  return Json{{"id", model.id}, {"name", model.name}, {"efforts", model.efforts}, {"default_effort", model.default_effort}};
}

int claude_model_rank(const Json& entry) {
  const std::string described = ascii_lower(offer_member_text(entry, "description"));
  if (described.find("most capable") != std::string::npos) return 100;
  if (described.find("newer version available") != std::string::npos) return 1;
  const std::string named =
      ascii_lower(offer_member_text(entry, "resolvedModel") + " " + offer_member_text(entry, "value"));
  static constexpr std::pair<std::string_view, int> kFamilyRanks[] = {
      {"fable", 50}, {"opus", 40}, {"sonnet", 30}, {"haiku", 10}};
  for (const auto& [family, rank] : kFamilyRanks)
    if (named.find(family) != std::string::npos) return rank;
  return 5;
}

std::vector<Model> claude_models_parse(const Json& report) {
  const Json& models = json_member(report, "models");
  if (!models.is_array()) return {};
  std::vector<std::pair<int, const Json*>> kept;
  for (const Json& entry : models) {
    auto value = json_text_member(entry, "value");
    if (value && *value != "default") kept.emplace_back(claude_model_rank(entry), &entry);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Model> out;
  out.reserve(kept.size());
  for (const auto& [rank, entry] : kept) {
    Model model{offer_member_text(*entry, "value"), offer_entry_label(*entry), {}, {}};
    const Json& efforts = json_member(*entry, "supportedEffortLevels");
    if (efforts.is_array())
      for (const Json& effort : efforts)
        if (effort.is_string()) model.efforts.push_back(effort.get<std::string>());
    out.push_back(std::move(model));
  }
  return out;
}

std::string claude_model_default() { return "opus"; }

}  // namespace tv
