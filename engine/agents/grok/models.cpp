// Grok's models; see models.h.
#include "engine/agents/grok/models.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/agents/codex/models.h"
#include "engine/base/files.h"
#include "engine/sessions/homes.h"

namespace tv {

namespace {

Json grok_models_empty() {
  Json out = Json::object();
  out["models"] = Json::array();
  out["model"] = nullptr;
  out["effort"] = nullptr;
  return out;
}

Json grok_model_entry(const std::string& id, const Json& info) {
  Json entry = Json::object();
  entry["slug"] = id;
  const Json& name = json_member(info, "name");
  entry["name"] = name.is_string() ? name : Json(id);
  Json efforts = Json::array();
  if (const Json& offered = json_member(info, "reasoning_efforts"); offered.is_array())
    for (const Json& e : offered)
      if (const Json& value = json_member(e, "value"); value.is_string()) efforts.push_back(value);
  entry["efforts"] = std::move(efforts);
  entry["default_effort"] = info.is_object() && info.contains("reasoning_effort") ? info["reasoning_effort"] : Json(nullptr);
  return entry;
}

}  // namespace

std::string_view grok_model_base_id(std::string_view id) {
  const size_t cut = id.find("-build");
  return cut == std::string_view::npos ? id : id.substr(0, cut);
}

Json grok_models_read(const std::string& folder) {
  Json cache = nullptr;
  if (auto text = text_file_read(folder + "/models_cache.json"); text && *text)
    cache = json_parse(**text).value_or(Json(nullptr));
  const Json& models = json_member(cache, "models");
  if (!models.is_object()) return grok_models_empty();
  std::vector<std::pair<std::string, Json>> kept;
  for (const auto& [id, value] : models.items()) {
    const Json& info = json_member(value, "info");
    if (json_member(info, "hidden") == true) continue;
    kept.emplace_back(id, info);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    const std::string_view base_a = grok_model_base_id(a.first), base_b = grok_model_base_id(b.first);
    if (base_a != base_b) return base_a > base_b;
    return a.first.size() < b.first.size();
  });
  Json out = grok_models_empty();
  for (const auto& [id, info] : kept) out["models"].push_back(grok_model_entry(id, info));
  return out;
}

Json grok_models_list() {
  auto home = grok_home_dir();
  return home ? grok_models_read(*home) : grok_models_empty();
}

Json agent_models_list(std::string_view provider, const std::optional<std::string>& account_folder) {
  const bool codex = provider == "codex";
  if (account_folder) {
    const Json listed = codex ? codex_models_read(*account_folder) : grok_models_read(*account_folder);
    const Json& models = json_member(listed, "models");
    if (models.is_array() && !models.empty()) return models;
  }
  const Json listed = codex ? codex_models_list() : grok_models_list();
  const Json& models = json_member(listed, "models");
  return models.is_array() ? models : Json::array();
}

}  // namespace tv
