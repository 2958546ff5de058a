// The context usage of a session; see context.h.
#include "engine/run/context.h"

#include <atomic>
#include <array>
#include <mutex>

#include <nlohmann/json.hpp>

#include "engine/base/clock.h"
#include "engine/base/random.h"
#include "engine/base/text.h"
#include "engine/core/context.h"
#include "engine/run/live.h"
#include "engine/run/prompt.h"
#include "engine/run/weight.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"

namespace tv {

namespace {

constexpr std::array<std::string_view, 9> kContextParts = {"system", "tools",    "mcp",   "agents", "memory",
                                                           "skills", "messages", "other", "free"};

size_t context_part_of(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, size_t>, 7> kNames = {{{"System prompt", 0},
                                                                                 {"System tools", 1},
                                                                                 {"MCP tools", 2},
                                                                                 {"Custom agents", 3},
                                                                                 {"Memory files", 4},
                                                                                 {"Skills", 5},
                                                                                 {"Messages", 6}}};
  for (const auto& [n, i] : kNames) {
    if (n == name) return i;
  }
  return 7;  // other
}

bool positive_integer(const Json& v) { return v.is_number_integer() && v.get<int64_t>() > 0; }

// What the session's records last knew of its context: the tokens and window worked out
// from its newest run's events (or its Codex log), else the count its session log gave.
struct RecordedContext {
  int64_t tokens = 0;
  std::optional<int64_t> window;
};

Result<std::optional<RecordedContext>> session_context_tokens(Db& db, std::string_view native_id) {
  auto weight = session_context_usage(db, native_id);
  if (!weight) return std::unexpected(weight.error());
  if (weight->context_tokens && *weight->context_tokens > 0)
    return RecordedContext{*weight->context_tokens, weight->context_window};
  auto conn = db.lock();
  auto row = conn->one(
      "SELECT context_tokens FROM sessions WHERE native_id=?1 ORDER BY context_tokens DESC LIMIT 1",
      first_int64, native_id);
  if (!row) return std::unexpected(row.error());
  if (!*row || **row <= 0) return std::optional<RecordedContext>();
  return RecordedContext{**row, weight->context_window};
}

}  // namespace

std::optional<Json> claude_context_read(const Json& response) {
  const Json& max = json_member(response, "maxTokens");
  if (!positive_integer(max)) return std::nullopt;
  const int64_t window = max.get<int64_t>();
  std::array<int64_t, 9> counts{};
  const Json& categories = json_member(response, "categories");
  if (categories.is_array()) {
    for (const Json& c : categories) {
      const Json& kind = json_member(c, "kind");
      const Json& name_v = json_member(c, "name");
      const std::string name = name_v.is_string() ? name_v.get<std::string>() : std::string();
      std::string word;
      if (kind.is_string()) {
        word = kind.get<std::string>();
      } else if (name == "Autocompact buffer" || name == "Compact buffer") {
        word = "buffer";
      } else if (name == "Free space") {
        word = "free";
      } else {
        word = json_member(c, "isDeferred") == true ? "deferred" : "used";
      }
      if (word == "free" || word == "buffer" || word == "deferred") continue;
      const Json& tokens = json_member(c, "tokens");
      counts[context_part_of(name)] += positive_integer(tokens) ? tokens.get<int64_t>() : 0;
    }
  }
  int64_t used = 0;
  for (size_t i = 0; i < 8; ++i) used += counts[i];
  counts[8] = std::max<int64_t>(0, window - used);
  Json compact_at = nullptr;
  const Json& threshold = json_member(response, "autoCompactThreshold");
  if (json_member(response, "isAutoCompactEnabled") != false && threshold.is_number_integer() &&
      threshold.get<int64_t>() > 0 && threshold.get<int64_t>() < window)
    compact_at = threshold;
  Json parts = Json::array();
  for (size_t i = 0; i < kContextParts.size(); ++i) parts.push_back({{"part", kContextParts[i]}, {"tokens", counts[i]}});
  Json out = Json::object();
  out["window"] = window;
  out["used"] = used;
  out["compact_at"] = compact_at;
  const Json& model = json_member(response, "model");
  out["model"] = model.is_string() ? model : Json(nullptr);
  out["parts"] = std::move(parts);
  return out;
}

std::expected<Json, Refused> context_usage_cmd(EngineContext& ctx, std::string_view native_id_raw) {
  const std::string native_id(text_trim(native_id_raw));
  if (native_id.empty()) return std::unexpected(Refused::bad_request("a session is named by its native_id"));
  Db& db = *ctx.db;
  const std::string key = "context." + native_id;
  // The program itself, when it runs now and does nothing else.
  if (ctx.runs) {
    if (auto run = live_run_by_native_id(*ctx.runs, native_id)) {
      if (auto live = live_run_get(*ctx.runs, *run)) {
        if (auto answer = (*live)->context_usage_ask()) {
          if (std::optional<Json> usage = claude_context_read(*answer)) {
            (*usage)["at"] = now_ms();
            if (auto kept = settings_set(db, key, json_dump(*usage)); !kept)
              return std::unexpected(Refused::bad_request(kept.error().display()));
            (*usage)["source"] = "now";
            return *usage;
          }
        }
      }
    }
  }
  auto kept = settings_get(db, key);
  if (!kept) return std::unexpected(Refused::storage(kept.error().display()));
  if (*kept) {
    if (auto parsed = json_parse(**kept); parsed && parsed->is_object() && json_member(*parsed, "parts").is_array()) {
      (*parsed)["source"] = "kept";
      return *parsed;
    }
  }
  auto total = session_context_tokens(db, native_id);
  if (!total) return std::unexpected(Refused::storage(total.error().display()));
  Json out = Json::object();
  if (*total) {
    out["source"] = "total";
    out["used"] = (*total)->tokens;
    out["window"] = (*total)->window ? Json(*(*total)->window) : Json(nullptr);
    out["compact_at"] = nullptr;
    out["parts"] = nullptr;
    return out;
  }
  out["source"] = "none";
  out["parts"] = nullptr;
  return out;
}

}  // namespace tv
