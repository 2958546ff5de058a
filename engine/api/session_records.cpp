// Session records. See session_records.h.
#include "engine/api/session_records.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <utility>

#include "engine/base/args.h"
#include "engine/run/brief.h"
#include "engine/sessions/accounts.h"
#include "engine/sessions/log_store.h"
#include "engine/sessions/records.h"
#include "engine/store/db.h"
#include "engine/store/project_keys.h"
#include "engine/usage/groups.h"
#include "engine/usage/session_report.h"

namespace tv {

namespace {

constexpr int64_t kHourCacheMs = 3600000;
constexpr int64_t kFiveMinuteCacheMs = 300000;

struct KeptAccount {
  std::string provider;
  int64_t id = 0;
  std::string name;
  std::string folder_key;
};

struct HelperCount {
  int64_t count = 0;
  int64_t waiting = 0;
};

struct HelperOf {
  int64_t helper = 0;
  std::string session;
  std::string name;
};

struct RecordMaps {
  std::map<std::string, HelperCount> helpers;
  std::map<std::string, HelperOf> helper_of;
  std::map<std::string, int64_t> subagents;
};

Result<std::vector<KeptAccount>> records_accounts(Db& db) {
  std::vector<KeptAccount> out;
  for (std::string_view provider : {"claude", "codex", "grok"}) {
    auto list = provider_accounts(db, provider);
    if (!list) return std::unexpected(list.error());
    for (const auto& a : *list) {
      if (a.id == 0 || !a.folder) continue;  // the program's own home claims nothing here
      out.push_back({std::string(provider), a.id, a.name, project_path_key(*a.folder) + "\\"});
    }
  }
  return out;
}

Result<RecordMaps> records_maps(Db& db) {
  RecordMaps maps;
  auto c = db.lock();
  auto read = c->each("SELECT parent_provider || ':' || parent_native, count(*), sum(waiting) FROM helpers GROUP BY 1",
                      [&](const Stmt& row) {
                        maps.helpers[row.text(0)] = {row.int64(1), row.is_null(2) ? 0 : row.int64(2)};
                      });
  if (!read) return std::unexpected(read.error());
  read = c->each(
      "SELECT r.provider || ':' || r.native_id, h.id, h.parent_provider || ':' || h.parent_native, h.parent_name "
      "FROM helpers h JOIN runs r ON r.id = h.child_run WHERE r.native_id <> ''",
      [&](const Stmt& row) { maps.helper_of[row.text(0)] = {row.int64(1), row.text(2), row.text(3)}; });
  if (!read) return std::unexpected(read.error());
  read = c->each("SELECT session_id, count(*) FROM subagents WHERE kind <> 'guardian' GROUP BY 1",
                 [&](const Stmt& row) { maps.subagents[row.text(0)] = row.int64(1); });
  if (!read) return std::unexpected(read.error());
  return maps;
}

Json records_account_json(const std::vector<KeptAccount>& accounts, const std::string& provider,
                          const std::string& file_path) {
  const std::string key = project_path_key(file_path);
  Json a = Json::object();
  a["id"] = 0;
  a["name"] = "";
  for (const auto& k : accounts) {
    if (k.provider != provider || !key.starts_with(k.folder_key)) continue;
    a["id"] = k.id;
    a["name"] = k.name;
    break;
  }
  return a;
}

}  // namespace

Result<std::map<std::string, CacheWarm>> cache_states(Db& db, int64_t now_ms) {
  std::map<std::string, CacheWarm> out;
  auto c = db.lock();
  auto recent = c->rows(
      "SELECT session_id, max(at_ms) FROM usage_rows INDEXED BY usage_rows_time "
      "WHERE at_ms > ?1 AND agent_id='' AND session_id<>'' AND model NOT LIKE '<%' GROUP BY session_id",
      [](const Stmt& row) { return std::pair{row.text(0), row.int64(1)}; }, now_ms - kHourCacheMs);
  if (!recent) return std::unexpected(recent.error());
  for (const auto& [session, called] : *recent) {
    auto hour = c->one(
        "SELECT cache_write_1h > 0 FROM usage_rows WHERE session_id=?1 AND agent_id='' AND "
        "(cache_write_5m > 0 OR cache_write_1h > 0) ORDER BY at_ms DESC, id DESC LIMIT 1",
        first_int64, session);
    if (!hour) return std::unexpected(hour.error());
    const int64_t keeps = hour->value_or(0) != 0 ? kHourCacheMs : kFiveMinuteCacheMs;
    if (now_ms < called + keeps) out[session] = {called, keeps};
  }
  return out;
}

Result<Json> session_records(Db& db, const std::vector<Session>& sessions, int64_t now_ms) {
  Json out = Json::array();
  if (sessions.empty()) return out;
  auto accounts = records_accounts(db);
  if (!accounts) return std::unexpected(accounts.error());
  std::map<std::string, CacheWarm> caches;
  const bool any_claude =
      std::any_of(sessions.begin(), sessions.end(), [](const Session& s) { return s.row.provider == "claude"; });
  if (any_claude) {
    auto warm = cache_states(db, now_ms);
    if (!warm) return std::unexpected(warm.error());
    caches = std::move(*warm);
  }
  auto maps = records_maps(db);
  if (!maps) return std::unexpected(maps.error());

  for (const auto& s : sessions) {
    const SessionRow& r = s.row;
    std::optional<Json> pays;
    {
      auto c = db.lock();
      auto last = session_pays_last(*c, r.native_id);
      if (!last) return std::unexpected(last.error());
      pays = std::move(*last);
    }
    std::string credit;
    std::string credit_from;
    if (pays) {
      credit = json_str_field(*pays, "source") == "none" ? "subscription" : "key";
      credit_from = json_str_field(*pays, "by") == "cli" ? "cli" : "studio";
    } else {
      credit_from = "settings";
      credit = way_pocket(db, r.provider, entrypoint_is_sdk(r.entrypoint) ? "stream" : "interactive",
                          provider_pays_by_key(db, r.provider));
      if (credit == "api_key") credit = "key";  // the record's word for a key-paid session
    }

    Json j = session_to_json(s);
    j["account"] = records_account_json(*accounts, r.provider, r.file_path);
    j["credit"] = credit;
    j["credit_from"] = credit_from;
    if (r.provider == "claude") {
      if (auto it = caches.find(r.id); it != caches.end()) {
        j["cache"] = Json{{"called_ms", it->second.called_ms}, {"keeps_ms", it->second.keeps_ms}};
      }
    }
    if (auto it = maps->helpers.find(r.id); it != maps->helpers.end()) {
      j["helpers"] = it->second.count;
      j["helpers_open"] = it->second.waiting;
    }
    if (auto it = maps->subagents.find(r.id); it != maps->subagents.end()) j["subagents"] = it->second;
    if (auto it = maps->helper_of.find(r.id); it != maps->helper_of.end()) {
      j["helper_of"] = Json{{"helper", it->second.helper}, {"session", it->second.session}, {"name", it->second.name}};
    }
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace tv
