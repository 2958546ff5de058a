// The command dispatcher and the answer helpers. See dispatch.h.
#include "engine/api/dispatch.h"
#include "engine/base/args.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/api/accounts.h"
#include "engine/api/file_changes.h"
#include "engine/api/hooks.h"
#include "engine/api/helpers.h"
#include "engine/api/instructions.h"
#include "engine/api/limits.h"
#include "engine/api/ownership.h"
#include "engine/api/project_files.h"
#include "engine/api/project_git.h"
#include "engine/api/projects.h"
#include "engine/api/run_control.h"
#include "engine/api/run_feed.h"
#include "engine/api/session_changes.h"
#include "engine/api/sessions.h"
#include "engine/sessions/rescan.h"
#include "engine/core/context.h"
#include "engine/store/project_keys.h"
#include "engine/store/settings.h"

namespace tv {

// ---- Outcomes and helpers ----

ApiOutcome api_answered(std::string json_text) {
  ApiOutcome out;
  out.kind = ApiOutcome::Kind::answered;
  out.answer = std::move(json_text);
  return out;
}

ApiOutcome api_not_mine() { return ApiOutcome{}; }

ApiOutcome api_refused(const Json& value) {
  ApiOutcome out;
  out.kind = ApiOutcome::Kind::refused;
  out.refusal = SharedJson(value);
  return out;
}

ApiOutcome api_bad_request(std::string_view words) { return api_refused(Json(std::string(words))); }

ApiOutcome api_failed(const Error& error) {
  // A full disk or a failing file is the store's failure, not a fault of the request.
  if (error.storage) return api_refused(refused_to_json(Refused::storage(error.display())));
  return api_refused(Json(error.display()));
}

ApiOutcome api_from_arg(const ArgRefusal& refusal) { return api_bad_request(refusal.reason); }

ApiOutcome api_answer_null() { return api_answered("null"); }

ApiOutcome api_answer_text(std::string text) { return api_answer_json(Json(std::move(text))); }

ApiOutcome api_answer_text_opt(std::optional<std::string> text) {
  if (!text) return api_answer_null();
  return api_answer_text(std::move(*text));
}

ApiOutcome api_answer_json(const Json& value) {
  // json_dump replaces invalid UTF-8 rather than failing, so no answer is lost here.
  return api_answered(json_dump(value));
}

ArgResult<std::string> arg_str_required(const Json& args, std::string_view key) {
  if (!args.is_object()) return arg_missing(key);
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_string()) return arg_missing(key);
  return it->get<std::string>();
}

// ---- The dispatcher's own commands ----

namespace {

constexpr int64_t kAwakeMinutesDefault = 10;
constexpr size_t kSettingValueMost = size_t{1} << 20;
constexpr int64_t kAwakeMinutesMost = 240;

int64_t awake_minutes_hold(int64_t minutes) {
  if (minutes < 1) return 0;
  if (minutes > kAwakeMinutesMost) return kAwakeMinutesMost;
  return minutes;
}

/// A signed decimal integer (optional "+" or "-", then digits only), trimmed first.
std::optional<int64_t> decimal_parse(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct AwakeSettings {
  bool on = true;
  int64_t minutes = kAwakeMinutesDefault;
};

AwakeSettings awake_settings_get(Db& db) {
  AwakeSettings s;
  auto on = settings_get(db, "awake");
  s.on = !(on && *on && **on == "off");
  auto minutes = settings_get(db, "awake.minutes");
  if (minutes && *minutes) {
    if (auto n = decimal_parse(**minutes)) s.minutes = awake_minutes_hold(*n);
  }
  return s;
}

ApiOutcome awake_answer(const AwakeSettings& s) {
  Json out = Json::object();
  out["can"] = true;
  out["on"] = s.on;
  out["minutes"] = s.minutes;
  return api_answer_json(out);
}

ApiOutcome cmd_awake(const EngineContext& ctx, const Json&) {
  return awake_answer(awake_settings_get(*ctx.db));
}

ApiOutcome cmd_awake_set(const EngineContext& ctx, const Json& args) {
  std::optional<bool> on;
  std::optional<int64_t> minutes;
  if (args.is_object()) {
    if (auto it = args.find("on"); it != args.end() && it->is_boolean()) on = it->get<bool>();
    if (auto it = args.find("minutes"); it != args.end()) minutes = json_int64(*it);
  }
  // An integer past the signed 64-bit range would count as not given and the answer
  // would look as if it had been taken: refused instead.
  if (args.is_object()) {
    if (auto it = args.find("minutes"); it != args.end() && it->is_number_integer() && !minutes)
      return api_bad_request("`minutes` is too large a number");
  }
  if (on) {
    if (auto w = settings_set(*ctx.db, "awake", *on ? "on" : "off"); !w) return api_failed(w.error());
  }
  if (minutes) {
    auto text = std::to_string(awake_minutes_hold(*minutes));
    if (auto w = settings_set(*ctx.db, "awake.minutes", text); !w) return api_failed(w.error());
  }
  return awake_answer(awake_settings_get(*ctx.db));
}

struct LanguageRow {
  const char* code;
  const char* name;
  const char* native;
  const char* script;
};

constexpr std::array<LanguageRow, 21> kLanguages{{
    {"fa", "Persian", "فارسی", "the Persian alphabet"},
    {"ar", "Arabic", "العربية", "the Arabic alphabet"},
    {"tr", "Turkish", "Türkçe", "the Turkish Latin alphabet with its own letters"},
    {"de", "German", "Deutsch", "the Latin alphabet"},
    {"fr", "French", "Français", "the Latin alphabet"},
    {"es", "Spanish", "Español", "the Latin alphabet"},
    {"it", "Italian", "Italiano", "the Latin alphabet"},
    {"pt", "Portuguese", "Português", "the Latin alphabet"},
    {"nl", "Dutch", "Nederlands", "the Latin alphabet"},
    {"pl", "Polish", "Polski", "the Latin alphabet"},
    {"ru", "Russian", "Русский", "the Cyrillic alphabet"},
    {"uk", "Ukrainian", "Українська", "the Cyrillic alphabet"},
    {"el", "Greek", "Ελληνικά", "the Greek alphabet"},
    {"he", "Hebrew", "עברית", "the Hebrew alphabet"},
    {"hi", "Hindi", "हिन्दी", "Devanagari"},
    {"ur", "Urdu", "اردو", "the Urdu alphabet"},
    {"zh", "Chinese", "中文", "Chinese characters"},
    {"ja", "Japanese", "日本語", "Japanese script"},
    {"ko", "Korean", "한국어", "Hangul"},
    {"vi", "Vietnamese", "Tiếng Việt", "the Vietnamese alphabet"},
    {"id", "Indonesian", "Bahasa Indonesia", "the Latin alphabet"},
}};

ApiOutcome cmd_languages(const EngineContext&, const Json&) {
  Json rows = Json::array();
  for (const auto& row : kLanguages) {
    Json o = Json::object();
    o["code"] = row.code;
    o["name"] = row.name;
    // The interface shows Persian by its English name in the list as well.
    o["native"] = std::string_view(row.code) == "fa" ? row.name : row.native;
    o["script"] = row.script;
    rows.push_back(std::move(o));
  }
  return api_answer_json(rows);
}

ApiOutcome cmd_first_scan(const EngineContext& ctx, const Json&) {
  Json out = Json::object();
  out["done"] = false;
  out["report"] = nullptr;
  out["error"] = nullptr;
  if (ctx.first_scan) {
    std::lock_guard lock(ctx.first_scan->lock);
    if (ctx.first_scan->outcome) {
      out["done"] = true;
      if (const auto* report = std::get_if<ScanReport>(&*ctx.first_scan->outcome)) {
        out["report"] = scan_report_to_json(*report);
      } else {
        out["error"] = std::get<std::string>(*ctx.first_scan->outcome);
      }
    }
    return api_answer_json(out);
  }
  return api_answer_json(out);
}

ApiOutcome cmd_get_setting(const EngineContext& ctx, const Json& args) {
  auto key = arg_str_required(args, "key");
  if (!key) return api_from_arg(key.error());
  auto value = settings_get(*ctx.db, *key);
  if (!value) return api_failed(value.error());
  return api_answer_text_opt(std::move(*value));
}

void chat_alerts_close(const EngineContext& ctx) {
  // The alerts area is not part of this build, so there are no chat alerts to close;
  // the announcement still goes out so the interface reloads its list.
  if (ctx.events) ctx.events("alerts-changed", Json(nullptr));
}

ApiOutcome cmd_set_setting(const EngineContext& ctx, const Json& args) {
  auto key = arg_str_required(args, "key");
  if (!key) return api_from_arg(key.error());
  if (*key == "memory.enabled") {
    Json refusal = Json::object();
    refusal["code"] = "use_project_memory_enable";
    return api_refused(refusal);
  }
  if (*key == "device.id") return api_bad_request("the id of a computer cannot be changed");
  if (key->empty()) return api_bad_request("a setting needs a key");
  auto value = arg_str_required(args, "value");
  if (!value) return api_from_arg(value.error());
  if (value->size() > kSettingValueMost) return api_bad_request("a setting's value may not be longer than 1 MiB");
  if (auto w = settings_set(*ctx.db, *key, *value); !w) return api_failed(w.error());
  if (*key == "mail.newest_only" || *key == "mail.send_delay") {
    if (ctx.events) ctx.events("mail-changed", Json(nullptr));
  }
  if (*key == "alerts.kind.chat" && *value == "off") chat_alerts_close(ctx);
  return api_answer_null();
}

ApiOutcome project_key_read(const EngineContext& ctx, const Json& args,
                            std::string (*key_of)(std::string_view)) {
  auto path = arg_str_required(args, "path");
  if (!path) return api_from_arg(path.error());
  auto value = settings_get(*ctx.db, key_of(*path));
  if (!value) return api_failed(value.error());
  return api_answer_text(value->value_or(std::string()));
}

ApiOutcome project_key_write(const EngineContext& ctx, const Json& args,
                             std::string (*key_of)(std::string_view)) {
  auto path = arg_str_required(args, "path");
  if (!path) return api_from_arg(path.error());
  auto value = arg_str_required(args, "value");
  if (!value) return api_from_arg(value.error());
  if (auto w = settings_set(*ctx.db, key_of(*path), *value); !w) return api_failed(w.error());
  return api_answer_null();
}

ApiOutcome cmd_project_retry(const EngineContext& c, const Json& a) { return project_key_read(c, a, retry_project_key); }
ApiOutcome cmd_project_notify(const EngineContext& c, const Json& a) { return project_key_read(c, a, notify_project_key); }
ApiOutcome cmd_project_continue(const EngineContext& c, const Json& a) { return project_key_read(c, a, continue_project_key); }
ApiOutcome cmd_project_retry_set(const EngineContext& c, const Json& a) { return project_key_write(c, a, retry_project_key); }
ApiOutcome cmd_project_continue_set(const EngineContext& c, const Json& a) { return project_key_write(c, a, continue_project_key); }

ApiOutcome cmd_project_notify_set(const EngineContext& ctx, const Json& args) {
  auto path = arg_str_required(args, "path");
  if (!path) return api_from_arg(path.error());
  bool on = false;
  if (args.is_object()) {
    auto it = args.find("on");
    on = it != args.end() && it->is_boolean() && it->get<bool>();
  }
  if (auto w = settings_set(*ctx.db, notify_project_key(*path), on ? "" : "off"); !w) {
    return api_failed(w.error());
  }
  return api_answer_null();
}

constexpr Operation kOwnOperations[] = {
    {.name = "awake", .handler = cmd_awake},
    {.name = "awake_set", .handler = cmd_awake_set},
    {.name = "languages", .handler = cmd_languages},
    {.name = "first_scan", .handler = cmd_first_scan, .callers = kStudioPhone},
    {.name = "get_setting", .handler = cmd_get_setting},
    {.name = "set_setting", .handler = cmd_set_setting},
    {.name = "project_retry", .handler = cmd_project_retry},
    {.name = "project_notify", .handler = cmd_project_notify},
    {.name = "project_continue", .handler = cmd_project_continue},
    {.name = "project_retry_set", .handler = cmd_project_retry_set},
    {.name = "project_notify_set", .handler = cmd_project_notify_set},
    {.name = "project_continue_set", .handler = cmd_project_continue_set},
};

// ---- The areas' tables ----

// The areas without a table are not part of this build; their operations are refused
// `not_yet_built` from the one list of such operations.
constexpr std::array<ApiAreaEntry, 18> kAreaChain{{
    {"api_limits_dispatch", api_limits_operations},
    {"api_alerts_dispatch", nullptr},
    {"api_accounts_dispatch", api_accounts_operations},
    {"api_permit_dispatch", nullptr},
    {"api_hooks_dispatch", api_hooks_operations},
    {"api_instructions_dispatch", api_instructions_operations},
    {"api_voice_dispatch", nullptr},
    {"api_paid_keys_dispatch", nullptr},
    {"api_computers_dispatch", nullptr},
    {"api_setup_dispatch", api_setup_operations},
    {"api_transcripts_dispatch", nullptr},
    {"api_studio_install_dispatch", nullptr},
    {"api_mail_dispatch", nullptr},
    {"api_support_dispatch", nullptr},
    {"api_more_dispatch", nullptr},
    {"api_helpers_dispatch", api_helpers_operations},
    {"api_first_run_dispatch", nullptr},
    {"api_tool_files_dispatch", nullptr},
}};

Result<OperationTable> engine_operations_merge() {
  std::vector<std::span<const Operation>> tables{
      api_projects_operations(),      api_sessions_operations(),      api_run_feed_operations(),
      api_project_git_operations(),   api_session_changes_operations(), api_project_files_operations(),
      api_file_changes_operations(),  api_own_operations(),
  };
  for (const auto& area : kAreaChain)
    if (area.operations) tables.push_back(area.operations());
  tables.push_back(run_control_operations());
  tables.push_back(operations_host_served());
  tables.push_back(operations_not_yet_built());
  return OperationTable::merge(tables);
}

}  // namespace

std::span<const Operation> api_own_operations() { return kOwnOperations; }

const ApiAreaEntry* api_area_chain(std::size_t* count) {
  if (count) *count = kAreaChain.size();
  return kAreaChain.data();
}

const Result<OperationTable>& engine_operations() {
  static const Result<OperationTable> table = engine_operations_merge();
  return table;
}

bool api_has_db(const EngineContext& ctx) { return ctx.db != nullptr; }

ApiOutcome api_serve(std::span<const Operation> records, const EngineContext& ctx, std::string_view name,
                     const Json& args) {
  for (const Operation& op : records)
    if (op.name == name) return op.handler ? op.handler(ctx, args) : api_not_mine();
  return api_not_mine();
}

ApiOutcome api_dispatch(const EngineContext& ctx, std::string_view name, const Json& args) {
  const auto& table = engine_operations();
  // A table with a name twice cannot say which handler is meant: nothing is served.
  if (!table) return api_failed(table.error());
  const Operation* op = table->find(name);
  if (!op || !op->handler) return api_not_mine();
  // Handlers may throw from the JSON library on a value of an unexpected shape; the
  // command is refused with the library's words rather than taking the thread down.
  try {
    return op->handler(ctx, args);
  } catch (const nlohmann::json::exception& e) {
    return api_bad_request(e.what());
  }
}

}  // namespace tv
