// The hook commands.
#include "engine/api/hooks.h"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "engine/core/context.h"
#include "engine/hook_setup/ingest.h"
#include "engine/hook_setup/plan.h"
#include "engine/hook_setup/program_copy.h"
#include "engine/hook_setup/selftest.h"
#include "engine/hook_setup/status.h"
#include "engine/store/settings.h"

namespace tv {

namespace {

ApiOutcome hook_refusal(const HookInstallError& error) { return api_refused(hook_install_error_json(error)); }

ApiOutcome cmd_hooks_plan(const EngineContext& ctx, const Json& args) {
  auto want = want_from_args(args);
  if (auto* why = std::get_if<std::string>(&want)) return api_bad_request(*why);
  auto file = hooks_settings_file(*ctx.db);
  if (!file) return hook_refusal(file.error());
  auto plan = hooks_plan(*file, hook_program_path(ctx.data), std::get<Want>(want));
  if (!plan) return hook_refusal(plan.error());
  try {
    return api_answer_json(hook_plan_json(*plan));
  } catch (const nlohmann::json::exception& e) {
    return api_bad_request(e.what());
  }
}

ApiOutcome cmd_hooks_install(const EngineContext& ctx, const Json& args) {
  auto read = want_from_args(args);
  if (auto* why = std::get_if<std::string>(&read)) return api_bad_request(*why);
  const Want want = std::get<Want>(read);
  const Json& seen_value = json_member(args, "seen");
  const std::optional<std::string> seen =
      seen_value.is_string() ? std::optional(seen_value.get<std::string>()) : std::nullopt;
  auto file = hooks_settings_file(*ctx.db);
  if (!file) return hook_refusal(file.error());
  std::string program = hook_program_path(ctx.data);
  if (want.news || want.guard || want.status) {
    auto installed = hook_program_install(ctx.hook_program, ctx.data);
    if (!installed) return hook_refusal(installed.error());
    program = *installed;
  }
  auto plan = hooks_plan(*file, program, want);
  if (!plan) return hook_refusal(plan.error());
  if (seen != plan->before) return hook_refusal(hook_error_of("changed_meanwhile", *file));
  auto applied = agent_settings_apply(*plan);
  if (!applied) return hook_refusal(applied.error());
  Json event = Json::object();
  event["file"] = applied->file;
  event["copy"] = applied->copy ? Json(*applied->copy) : Json(nullptr);
  event["want"] = want_to_json(want);
  event["entries"] = applied->entries.size();
  app_event_add(*ctx.db, "hooks_written", event);
  Json answer = Json::object();
  answer["copy"] = applied->copy ? Json(*applied->copy) : Json(nullptr);
  answer["test"] = hooks_need_test(applied->entries) ? hook_test_json(hooks_self_test(*file, *ctx.db, ctx.data))
                                                     : Json(nullptr);
  return api_answer_json(answer);
}

ApiOutcome cmd_hooks_status(const EngineContext& ctx, const Json&) {
  auto file = hooks_settings_file(*ctx.db);
  if (!file) return hook_refusal(file.error());
  auto doc = agent_settings_read(*file);
  if (!doc) return hook_refusal(doc.error());
  const std::string program = hook_program_path(ctx.data);
  std::error_code ec;
  const bool present = std::filesystem::is_regular_file(program, ec);
  const auto found = hooks_found(doc->object).entries;
  Json answer = Json::object();
  answer["file"] = *file;
  answer["news"] = present && hooks_current(found, program, false);
  answer["guard"] = present && hooks_current(found, program, true);
  answer["status"] = present && status_line_current(found, program);
  answer["status_taken"] = status_line_read(*file).value_or(false);
  Json last = Json::array();
  if (auto summary = hook_events_summary(*ctx.db)) {
    for (const auto& c : *summary) {
      if (c.event != "SelfTest") last.push_back(Json::array({c.event, c.last_at_ms, c.count}));
    }
  }
  answer["last_seen"] = std::move(last);
  return api_answer_json(answer);
}

ApiOutcome cmd_hooks_test(const EngineContext& ctx, const Json&) {
  auto file = hooks_settings_file(*ctx.db);
  if (!file) return hook_refusal(file.error());
  return api_answer_json(hook_test_json(hooks_self_test(*file, *ctx.db, ctx.data)));
}

constexpr Operation kHooksOperations[] = {
    {.name = "hooks_plan", .handler = api_with_db<cmd_hooks_plan>},
    {.name = "hooks_install", .handler = api_with_db<cmd_hooks_install>},
    {.name = "hooks_status", .handler = api_with_db<cmd_hooks_status>},
    {.name = "hooks_test", .handler = api_with_db<cmd_hooks_test>},
};

}  // namespace

std::span<const Operation> api_hooks_operations() { return kHooksOperations; }

}  // namespace tv
