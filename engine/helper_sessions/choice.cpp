// The helpers choice.
#include "engine/helper_sessions/choice.h"

#include <nlohmann/json.hpp>

#include "engine/run/brief.h"
#include "engine/store/settings.h"

namespace tv {

namespace {

// The highest number of helpers at the same time the person can choose.
constexpr int64_t kHelpersMostCan = 20;

Json helper_can_json(std::string_view program, std::string_view way_of_running) {
  const ToolWording can = helper_tool_name(program, way_of_running);
  Json out = Json::object();
  out["subagents"] = can.wording ? Json(*can.wording) : Json(nullptr);
  out["sessions"] = can.sessions_possible;
  return out;
}

}  // namespace

Json helpers_choice_get(Db& db) {
  HelpersWay way = HelpersWay::mixed;
  if (auto v = settings_get(db, "helpers.way"); v && *v) way = helpers_way_parse(**v).value_or(HelpersWay::mixed);
  auto nested = settings_get(db, "helpers.nested");
  Json out = Json::object();
  out["way"] = std::string(helpers_way_word(way));
  out["most"] = helpers_most_get(db);
  out["most_can"] = kHelpersMostCan;
  // Only the exact word turns it on: a helper opening sessions of its own is the person's call.
  out["nested"] = nested && *nested && **nested == "on";
  Json can = Json::object();
  can["claude"] = helper_can_json("claude", "stream");
  can["claude_window"] = helper_can_json("claude", "window");
  can["codex"] = helper_can_json("codex", "server");
  can["codex_exec"] = helper_can_json("codex", "exec");
  can["grok"] = helper_can_json("grok", "stream");
  out["can"] = std::move(can);
  return out;
}

}  // namespace tv
