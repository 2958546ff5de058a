// The hook commands' pieces.
#include "engine/hook_setup/status.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "engine/base/unicode.h"

namespace tv {

namespace {

std::string want_refusal(const std::string& why) { return "`want` of the request could not be read: " + why; }

std::string program_compare_key(const std::string& program) {
  std::string key = unicode_lower(program);
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

}  // namespace

std::variant<Want, std::string> want_from_args(const Json& args) {
  const Json& want = json_member(args, "want");
  Want w;
  if (want.is_array()) {
    if (want.size() < 2 || want.size() > 3) {
      return want_refusal("an array of two or three booleans is expected, not " + std::to_string(want.size()) +
                          " elements");
    }
    for (size_t i = 0; i < want.size(); ++i) {
      if (!want[i].is_boolean()) {
        return want_refusal("element " + std::to_string(i) + " is " + std::string(want[i].type_name()) +
                            ", not a boolean");
      }
    }
    w.news = want[0].get<bool>();
    w.guard = want[1].get<bool>();
    w.status = want.size() == 3 && want[2].get<bool>();
    return w;
  }
  if (!want.is_object()) return want_refusal("an object or an array is expected, not " + std::string(want.type_name()));
  for (auto [key, field] : {std::pair{"news", &w.news}, std::pair{"guard", &w.guard}, std::pair{"status", &w.status}}) {
    const Json& v = json_member(want, key);
    if (v.is_null() && std::string_view(key) == "status" && !want.contains("status")) continue;
    if (!want.contains(key)) return want_refusal(std::string("missing field `") + key + "`");
    if (!v.is_boolean()) {
      return want_refusal(std::string("`") + key + "` is " + v.type_name() + ", not a boolean");
    }
    *field = v.get<bool>();
  }
  return w;
}

Json want_to_json(const Want& want) {
  Json j = Json::object();
  j["news"] = want.news;
  j["guard"] = want.guard;
  j["status"] = want.status;
  return j;
}

Json hook_entry_json(const HookEntry& entry) {
  Json j = Json::object();
  j["event"] = entry.event;
  j["matcher"] = entry.matcher ? Json(*entry.matcher) : Json(nullptr);
  j["program"] = entry.program;
  j["guard"] = entry.guard;
  return j;
}

Json hook_plan_json(const HookPlan& plan) {
  auto entries = [](const std::vector<HookEntry>& list) {
    Json a = Json::array();
    for (const auto& e : list) a.push_back(hook_entry_json(e));
    return a;
  };
  Json j = Json::object();
  j["file"] = plan.file;
  j["before"] = plan.before ? Json(*plan.before) : Json(nullptr);
  j["after"] = plan.after;
  j["entries"] = entries(plan.entries);
  j["had"] = entries(plan.had);
  j["others"] = plan.others;
  // A text that is not Unicode makes the answer fail here rather than on the wire.
  (void)j.dump(-1, ' ', false, Json::error_handler_t::strict);
  return j;
}

Json hook_test_json(const HookTestResult& result) {
  Json j = Json::object();
  j["started"] = result.started;
  j["exit_code"] = result.exit_code ? Json(*result.exit_code) : Json(nullptr);
  j["millis"] = result.millis;
  j["arrived"] = result.arrived;
  j["error"] = result.error;
  return j;
}

bool hooks_current(const std::vector<HookEntry>& found, const std::string& program, bool guard) {
  const std::vector<HookEntry> wanted = hooks_wanted(program, !guard, guard);
  std::vector<HookEntry> selected;
  for (const auto& e : found) {
    if (e.guard == guard && e.event != "StatusLine") selected.push_back(e);
  }
  if (selected.size() != wanted.size()) return false;
  return std::all_of(wanted.begin(), wanted.end(), [&](const HookEntry& w) {
    return std::find(selected.begin(), selected.end(), w) != selected.end();
  });
}

bool status_line_current(const std::vector<HookEntry>& found, const std::string& program) {
  const std::string key = program_compare_key(program);
  return std::any_of(found.begin(), found.end(), [&](const HookEntry& e) {
    return e.event == "StatusLine" && program_compare_key(e.program) == key;
  });
}

HookResult<bool> status_line_read(const std::string& path) {
  auto doc = agent_settings_read(path);
  if (!doc) return std::unexpected(doc.error());
  const Json& line = json_member(doc->object, "statusLine");
  return !line.is_null() && !status_line_ours(doc->object);
}

bool hooks_need_test(const std::vector<HookEntry>& entries) {
  return std::any_of(entries.begin(), entries.end(), [](const HookEntry& e) { return e.event != "StatusLine"; });
}

}  // namespace tv
