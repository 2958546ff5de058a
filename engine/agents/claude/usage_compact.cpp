// Usage rows of a compaction-only Claude Code turn; see usage_compact.h.
#include "engine/agents/claude/usage_compact.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/base/random.h"
#include "engine/base/text.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"

namespace tv {

namespace {

double number_or_zero(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_number()) return 0;
  return it->get<double>();
}

// One row of the journal; its own failure is dropped (there is nowhere left to tell it).
void usage_fill_failed(Db& db, const std::string& error) {
  Json body = Json::object();
  body["what"] = "compaction";
  body["error"] = error;
  app_event_add(db, "usage_fill_failed", body);
}

}  // namespace

ModelUsageTable model_usage_read(const Json& model_usage) {
  ModelUsageTable out;
  if (!model_usage.is_object()) return out;
  for (const auto& [name, v] : model_usage.items()) {
    ModelUsage u;
    if (v.is_object()) {
      u.input = number_or_zero(v, "inputTokens");
      u.output = number_or_zero(v, "outputTokens");
      u.cache_read = number_or_zero(v, "cacheReadInputTokens");
      u.cache_creation = number_or_zero(v, "cacheCreationInputTokens");
      u.cost_usd = number_or_zero(v, "costUSD");
    }
    out.emplace_back(name, u);
  }
  return out;
}

int64_t usage_round(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

std::vector<CompactRow> compact_usage_note(ModelUsageTable& totals, const Json& raw, bool compaction_seen,
                                           std::optional<int64_t> num_turns, uint8_t cache_lifetime,
                                           std::string_view session_id) {
  static const Json kNull;
  const Json* usage = &kNull;
  if (raw.is_object()) {
    if (auto it = raw.find("modelUsage"); it != raw.end()) usage = &*it;
  }
  ModelUsageTable fresh = model_usage_read(*usage);

  std::vector<CompactRow> rows;
  if (compaction_seen && num_turns == 0) {
    std::string line_uuid;
    if (raw.is_object()) {
      if (auto it = raw.find("uuid"); it != raw.end() && it->is_string()) line_uuid = it->get<std::string>();
    }
    for (const auto& [model, now] : fresh) {
      ModelUsage before;
      for (const auto& [name, figures] : totals) {
        if (name == model) {
          before = figures;
          break;
        }
      }
      ModelUsage g;
      g.input = now.input - before.input;
      g.output = now.output - before.output;
      g.cache_read = now.cache_read - before.cache_read;
      g.cache_creation = now.cache_creation - before.cache_creation;
      g.cost_usd = now.cost_usd - before.cost_usd;
      // A total that fell (a new session's figures, a program that restarted its count) is
      // no growth to record.
      const bool none_fell = g.input >= 0 && g.output >= 0 && g.cache_read >= 0 && g.cache_creation >= 0 &&
                             g.cost_usd >= 0;
      if (!none_fell || g.input + g.output + g.cache_read + g.cache_creation <= 0) continue;
      if (line_uuid.empty()) line_uuid = uuid_v4_text();
      CompactRow row;
      row.key = "compact:" + std::string(session_id) + ":" + line_uuid;
      if (fresh.size() > 1) row.key += ":" + model;
      row.session_id = std::string(session_id);
      row.model = model;
      row.growth = g;
      row.cache_lifetime = cache_lifetime;
      rows.push_back(std::move(row));
    }
  }
  if (!fresh.empty()) totals = std::move(fresh);
  return rows;
}

int compact_usage_write(Db& db, const std::vector<CompactRow>& rows, int64_t account_id, int64_t now_ms) {
  if (rows.empty()) return 0;
  // Read before the lock below is taken: the id is made (and stored) under the same lock.
  auto device = device_id_get(db);
  int added = 0;
  for (const CompactRow& row : rows) {
    if (!device) {
      usage_fill_failed(db, device.error().display());
      continue;
    }
    const std::string session_key = "claude:" + row.session_id;
    const int64_t creation = usage_round(row.growth.cache_creation);
    std::optional<std::string> failed;
    {
      auto c = db.lock();
      int64_t project_id = 0;
      if (auto found = c->one("SELECT project_id FROM sessions WHERE id=?1", first_int64, session_key); found) {
        project_id = found->value_or(0);
      } else {
        failed = found.error().display();
      }
      if (!failed) {
        auto ins = c->run(
            "INSERT OR IGNORE INTO usage_rows(key, provider, account_id, project_id, session_id, agent_id, "
            "iteration, origin, entrypoint, speed, tier, model, at_ms, device_id, input_uncached, cache_read, "
            "cache_write_5m, cache_write_1h, output, reasoning, cost_micro, currency, price_id) "
            "VALUES(?1, 'claude', ?2, ?3, ?4, '', 'compact', 'seen', '', '', '', ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
            "?12, 0, ?13, 'USD', NULL)",
            row.key, account_id, project_id, session_key, row.model, now_ms, *device, usage_round(row.growth.input),
            usage_round(row.growth.cache_read), row.cache_lifetime == 0 ? creation : int64_t{0},
            row.cache_lifetime == 0 ? int64_t{0} : creation, usage_round(row.growth.output),
            usage_round(row.growth.cost_usd * 1000000));
        if (!ins) {
          failed = ins.error().display();
        } else {
          added += *ins;
        }
      }
    }
    if (failed) usage_fill_failed(db, *failed);
  }
  return added;
}

}  // namespace tv
