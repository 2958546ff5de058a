// Models and effort of the background tasks.
#include "engine/asks/models.h"

#include <cstdlib>
#include <filesystem>

#include "engine/agents/claude/models.h"
#include "engine/base/files.h"
#include "engine/base/json.h"
#include "engine/base/text.h"
#include "engine/run/env.h"
#include "engine/store/settings.h"

namespace tv {

namespace {

struct ClaudeTaskRow {
  std::string_view task, setting, model;
};
constexpr ClaudeTaskRow kClaudeTasks[] = {
    {"read", "mail.model", "sonnet"},           {"draft", "", "sonnet"},
    {"translate", "mail.translate_model", "haiku"}, {"screen", "support.screen_model", ""},
    {"review", "site.review_model", "opus"},     {"map", "map.model", "opus"},
    {"explain", "permit.explain_model", "haiku"}, {"describe", "runs.model", "sonnet"},
    {"market", "marketing.model", "opus"},       {"memory-extract", "memory.model", "opus"},
};

// How a Codex task chooses when no model is stored.
enum class CodexDefault { light, named, program };
struct CodexTaskRow {
  std::string_view task, setting;
  bool no_astra;
  std::string_view stored_effort;
  CodexDefault fallback;
  std::string_view model, effort;  // for named (model) and program (effort)
};
constexpr CodexTaskRow kCodexTasks[] = {
    {"read", "mail.codex_model", false, "", CodexDefault::light, "", ""},
    {"draft", "", false, "", CodexDefault::named, "gpt-6.1-sol", "high"},
    {"translate", "mail.codex_translate_model", false, "low", CodexDefault::program, "", "low"},
    {"screen", "", false, "", CodexDefault::program, "", "high"},
    {"review", "site.review_codex_model", false, "", CodexDefault::program, "", ""},
    {"map", "map.codex_model", true, "medium", CodexDefault::named, "gpt-6.1-sol", "medium"},
    {"explain", "permit.explain_codex_model", true, "low", CodexDefault::light, "", ""},
    {"describe", "runs.codex_model", true, "low", CodexDefault::light, "", ""},
    {"market", "marketing.codex_model", true, "medium", CodexDefault::named, "gpt-6.1-sol", "medium"},
    {"memory-extract", "memory.codex_model", true, "medium", CodexDefault::named, "gpt-6.1-sol", "medium"},
};

struct GrokTaskRow {
  std::string_view task, setting, effort;
};
constexpr GrokTaskRow kGrokTasks[] = {
    {"read", "mail.grok_model", ""},          {"draft", "", ""},
    {"translate", "mail.grok_translate_model", "low"}, {"screen", "", "high"},
    {"review", "site.review_grok_model", ""},  {"map", "map.grok_model", ""},
    {"explain", "permit.explain_grok_model", "low"}, {"describe", "runs.grok_model", "low"},
    {"market", "marketing.grok_model", ""},    {"memory-extract", "memory.grok_model", ""},
};

// A setting whose text is not blank, as stored (untrimmed).
std::optional<std::string> stored_value(Db& db, std::string_view key) {
  if (key.empty()) return std::nullopt;
  auto v = settings_get(db, key);
  if (!v || !*v || text_trim(**v).empty()) return std::nullopt;
  return **v;
}

std::optional<std::string> models_home_default(std::string_view program) {
  const char* variable = program == "codex" ? "CODEX_HOME" : "GROK_HOME";
  if (const char* v = std::getenv(variable); v && !text_trim(v).empty()) return std::string(v);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::string(home) + (program == "codex" ? "/.codex" : "/.grok");
}

std::vector<std::string> models_of_home(const std::string& home) {
  std::vector<std::string> slugs;
  auto text = text_file_read((std::filesystem::path(home) / "models_cache.json").string());
  if (!text || !*text) return slugs;
  auto parsed = json_parse(**text);
  if (!parsed) return slugs;
  const Json& models = json_member(*parsed, "models");
  if (!models.is_array()) return slugs;
  for (const Json& entry : models)
    if (auto slug = json_text_member(entry, "slug")) slugs.push_back(*slug);
  return slugs;
}

// The identifiers of Claude Code's model offer (the setting cli.claude.offer), best first.
std::vector<std::string> claude_offered_models(Db& db) {
  std::vector<std::string> ids;
  auto text = stored_value(db, "cli.claude.offer");
  if (!text) return ids;
  auto offer = json_parse(*text);
  if (!offer) return ids;
  for (const Model& model : claude_models_parse(*offer)) ids.push_back(model.id);
  return ids;
}

TaskModels claude_task_models(Db& db, std::string_view task) {
  for (const ClaudeTaskRow& row : kClaudeTasks) {
    if (row.task != task) continue;
    if (task != "screen") return {{stored_value(db, row.setting).value_or(std::string(row.model))}, ""};
    // Screening has a second model to fall back to: the first offered one that differs.
    const std::vector<std::string> offered = claude_offered_models(db);
    std::string first = stored_value(db, row.setting).value_or(offered.empty() ? claude_model_default() : offered.front());
    TaskModels out{{first}, ""};
    for (const std::string& id : offered) {
      if (id != first) {
        out.models.push_back(id);
        break;
      }
    }
    return out;
  }
  return {{"sonnet"}, ""};
}

std::optional<std::string> models_account_folder(Db& db, std::string_view program, int64_t account) {
  auto folder = account_find(db, program, account);
  if (!folder) return std::nullopt;
  return *folder;
}

TaskModels codex_task_models(Db& db, int64_t account, std::string_view task) {
  const auto folder = models_account_folder(db, "codex", account);
  for (const CodexTaskRow& row : kCodexTasks) {
    if (row.task != task) continue;
    const auto stored = stored_value(db, row.setting);
    const bool astra = row.no_astra && stored && stored->find("astra") != std::string::npos;
    if (stored && !astra) return {{*stored}, std::string(row.stored_effort)};
    switch (row.fallback) {
      case CodexDefault::light: {
        auto [model, effort] = codex_light_model_pick(db, folder);
        return {{model}, effort};
      }
      case CodexDefault::named:
        return {{std::string(row.model)}, std::string(row.effort)};
      case CodexDefault::program: {
        const auto slugs = model_slugs_list("codex", folder);
        return {{slugs.empty() ? std::string() : slugs.front()}, std::string(row.effort)};
      }
    }
  }
  return {{""}, ""};
}

TaskModels grok_task_models(Db& db, int64_t account, std::string_view task) {
  for (const GrokTaskRow& row : kGrokTasks) {
    if (row.task != task) continue;
    if (auto stored = stored_value(db, row.setting)) return {{*stored}, std::string(row.effort)};
    const auto slugs = model_slugs_list("grok", models_account_folder(db, "grok", account));
    return {{slugs.empty() ? std::string("grok-4.7") : slugs.front()}, std::string(row.effort)};
  }
  return {{"grok-4.7"}, ""};
}

}  // namespace

std::vector<std::string> model_slugs_list(std::string_view program, const std::optional<std::string>& folder) {
  if (folder) {
    auto own = models_of_home(*folder);
    if (!own.empty()) return own;
  }
  auto home = models_home_default(program);
  if (!home) return {};
  return models_of_home(*home);
}

std::pair<std::string, std::string> codex_light_model_pick(Db&, const std::optional<std::string>& folder) {
  std::string first;
  for (const std::string& slug : model_slugs_list("codex", folder)) {
    if (slug.find("astra") != std::string::npos) continue;
    if (slug.find("mini") != std::string::npos) return {slug, "low"};
    if (first.empty()) first = slug;
  }
  return {first, "low"};
}

TaskModels task_model_setting(Db& db, std::string_view program, int64_t account, std::string_view task) {
  if (program == "codex") return codex_task_models(db, account, task);
  if (program == "grok") return grok_task_models(db, account, task);
  return claude_task_models(db, task);
}

}  // namespace tv
