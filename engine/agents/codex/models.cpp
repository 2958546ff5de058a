// Codex's model list and defaults; see models.h.
#include "engine/agents/codex/models.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

#include "engine/agents/codex/bodies.h"
#include "engine/base/args.h"
#include "engine/sessions/homes.h"

namespace tv {

namespace {

std::string file_text_or_empty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int64_t model_priority(const Json& entry) {
  const Json& p = json_member(entry, "priority");
  if (p.is_number_integer()) {
    if (auto n = json_int64(p)) return *n;
  }
  return std::numeric_limits<int64_t>::max();
}

Json model_record(const Json& entry) {
  const Json& slug = json_member(entry, "slug");
  Json out = Json::object();
  out["slug"] = slug;
  const Json& name = json_member(entry, "display_name");
  out["name"] = name.is_string() ? name : slug;
  Json efforts = Json::array();
  if (const Json& levels = json_member(entry, "supported_reasoning_levels"); levels.is_array())
    for (const Json& l : levels)
      if (const Json& e = json_member(l, "effort"); e.is_string()) efforts.push_back(e);
  out["efforts"] = std::move(efforts);
  auto copy_or_null = [](const Json& object, std::string_view key) {
    if (!object.is_object()) return Json(nullptr);
    auto it = object.find(key);
    return it == object.end() ? Json(nullptr) : *it;
  };
  out["default_effort"] = copy_or_null(entry, "default_reasoning_level");
  Json speeds = Json::array();
  if (const Json& tiers = json_member(entry, "service_tiers"); tiers.is_array()) {
    for (const Json& t : tiers) {
      if (!json_member(t, "id").is_string()) continue;
      Json s = Json::object();
      s["id"] = t["id"];
      s["name"] = copy_or_null(t, "name");
      s["description"] = copy_or_null(t, "description");
      speeds.push_back(std::move(s));
    }
  }
  out["speeds"] = std::move(speeds);
  return out;
}

Json model_text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json codex_models_read(const std::string& home) {
  Json cache = json_parse(file_text_or_empty(home + "/models_cache.json")).value_or(Json(nullptr));
  std::vector<Json> kept;
  if (const Json& models = json_member(cache, "models"); models.is_array()) {
    for (const Json& m : models)
      if (m.is_object() && json_member(m, "visibility") == "list") kept.push_back(m);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Json& a, const Json& b) { return model_priority(a) < model_priority(b); });
  Json list = Json::array();
  for (const Json& m : kept)
    if (json_member(m, "slug").is_string()) list.push_back(model_record(m));

  const std::string config = file_text_or_empty(home + "/config.toml");
  std::optional<std::string> speed;
  if (auto tier = codex_toml_value(config, "service_tier")) speed = codex_service_tier(*tier);
  Json out = Json::object();
  out["models"] = std::move(list);
  out["model"] = model_text_or_null(codex_toml_value(config, "model"));
  out["effort"] = model_text_or_null(codex_toml_value(config, "model_reasoning_effort"));
  out["speed"] = model_text_or_null(speed);
  return out;
}

Json codex_models_list() {
  if (auto home = codex_home_dir()) return codex_models_read(*home);
  Json out = Json::object();
  out["models"] = Json::array();
  out["model"] = nullptr;
  out["effort"] = nullptr;
  out["speed"] = nullptr;
  return out;
}

}  // namespace tv
