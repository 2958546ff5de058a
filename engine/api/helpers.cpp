// The helpers commands.
#include "engine/api/helpers.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "engine/base/args.h"
#include "engine/base/clock.h"
#include "engine/helper_sessions/choice.h"
#include "engine/helper_sessions/tree.h"
#include "engine/core/context.h"
#include "engine/run/brief.h"
#include "engine/store/settings.h"

namespace tv {

namespace {

constexpr int64_t kHelpersMostLow = 1;
constexpr int64_t kHelpersMostHigh = 20;

// Writes each setting whose argument is given, then records and answers the new choice.
ApiOutcome cmd_helpers_choose(const EngineContext& ctx, const Json& args) {
  Db& db = *ctx.db;
  const Json& way = json_member(args, "way");
  std::optional<HelpersWay> chosen;
  if (way.is_string()) {
    chosen = helpers_way_parse(way.get_ref<const std::string&>());
    // Nothing is written when the way is refused: the three settings change together or not.
    if (!chosen) return api_bad_request("no such way: " + way.get<std::string>());
  }
  if (chosen) {
    if (auto r = settings_set(db, "helpers.way", helpers_way_word(*chosen)); !r) return api_failed(r.error());
  }
  const Json& most = json_member(args, "most");
  if (most.is_number_integer()) {
    // A non-negative JSON integer may lie past the signed range: read it unsigned.
    const int64_t value =
        most.is_number_unsigned()
            ? static_cast<int64_t>(std::min<uint64_t>(most.get<uint64_t>(), static_cast<uint64_t>(kHelpersMostHigh)))
            : most.get<int64_t>();
    if (auto r = settings_set(db, "helpers.most", std::to_string(std::clamp(value, kHelpersMostLow, kHelpersMostHigh)));
        !r)
      return api_failed(r.error());
  }
  const Json& nested = json_member(args, "nested");
  if (nested.is_boolean()) {
    if (auto r = settings_set(db, "helpers.nested", nested.get<bool>() ? "on" : "off"); !r) return api_failed(r.error());
  }
  const Json choice = helpers_choice_get(db);
  app_event_add(db, "helpers_choice", choice);
  return api_answer_json(choice);
}

// The helpers tree of the session named by "id".
ApiOutcome cmd_helpers_of(const EngineContext& ctx, const Json& args) {
  auto id = arg_str_required(args, "id");
  if (!id) return api_from_arg(id.error());
  auto tree = helpers_tree(*ctx.db, *id, now_ms());
  if (!tree) return api_failed(tree.error());
  return api_answer_json(*tree);
}

ApiOutcome cmd_helpers_choice(const EngineContext& ctx, const Json&) {
  return api_answer_json(helpers_choice_get(*ctx.db));
}

constexpr Operation kHelpersOperations[] = {
    {.name = "helpers_choice", .handler = api_with_db<cmd_helpers_choice>},
    {.name = "helpers_choose", .handler = api_with_db<cmd_helpers_choose>},
    {.name = "helpers_of", .handler = api_with_db<cmd_helpers_of>, .callers = kStudioPhone},
};

}  // namespace

std::span<const Operation> api_helpers_operations() { return kHelpersOperations; }

ApiOutcome api_helpers_dispatch(const EngineContext& ctx, std::string_view name, const Json& args) {
  return api_serve(kHelpersOperations, ctx, name, args);
}

}  // namespace tv
