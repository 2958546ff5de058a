// Usage ingestion: known states, jobs, parallel reads, one transaction per batch, repair.
#include "engine/usage/ingest.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/base/clock.h"
#include "engine/base/json.h"
#include "engine/base/parallel.h"
#include "engine/base/text.h"
#include "engine/sessions/usage_fill.h"
#include "engine/store/project_keys.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "engine/usage/limits.h"
#include "engine/usage/parse.h"
#include "engine/usage/prices.h"

namespace tv {
namespace {

std::atomic<int> g_filling{0};

constexpr size_t kBatch = 48;
constexpr size_t kLookupOneByOne = 64;
constexpr size_t kFillingJobs = 20;
constexpr size_t kQuarantineChars = 4000;

struct KnownFile {
  int64_t offset = 0, size = 0, mtime = 0;
  Json state;
};

struct Account {
  int64_t id;
  std::string key_prefix;  // the folder's path key and a backslash
};

Result<std::vector<Account>> accounts_read(Db& db) {
  std::vector<Account> out;
  auto c = db.lock();
  for (const char* provider : {"claude", "codex", "grok"}) {
    auto read = c->each(
        "SELECT id, folder FROM accounts WHERE provider=?1 AND id<>0 ORDER BY id",
        [&](const Stmt& row) { out.push_back({row.int64(0), project_path_key(row.text(1)) + "\\"}); }, provider);
    if (!read) return std::unexpected(read.error());
  }
  return out;
}

Result<std::map<std::string, KnownFile>> known_files_read(Db& db, const std::vector<UsageLogFile>& files) {
  std::map<std::string, KnownFile> known;
  auto c = db.lock();
  const std::string sql = "SELECT file_key, offset, size, mtime, state FROM usage_files";
  auto take = [&](Stmt& st) {
    return st.each([&](const Stmt& row) {
      KnownFile k{row.int64(1), row.int64(2), row.int64(3), nullptr};
      auto state = json_parse(row.text(4));
      k.state = state ? std::move(*state) : Json(nullptr);
      known[row.text(0)] = std::move(k);
    });
  };
  if (files.size() > kLookupOneByOne) {
    auto st = c->query(sql);
    if (!st) return std::unexpected(st.error());
    if (auto r = take(*st); !r) return std::unexpected(r.error());
    return known;
  }
  auto st = c->prepare(sql + " WHERE file_key=?1");
  if (!st) return std::unexpected(st.error());
  for (const auto& f : files) {
    st->reset();
    st->bind(1, project_path_key(f.path));
    if (auto r = take(*st); !r) return std::unexpected(r.error());
  }
  return known;
}

// Reads the jobs in parallel; the answers keep the jobs' order.
std::vector<Result<UsageFileRead>> jobs_read(const std::vector<UsageFileJob>& jobs, size_t from, size_t count) {
  return parallel_answers<Result<UsageFileRead>>(
      count, fail_text("not read"), [&](size_t i) { return usage_file_parse(jobs[from + i]); },
      [&](size_t i, const char* what) -> Result<UsageFileRead> {
        return fail("cannot read ", jobs[from + i].file.path, ": ", what);
      });
}

// Readings of one file merged by key: a later reading of a key replaces the counts only
// when it is larger; the first reading's time stays.
std::vector<UsageReading> readings_merge(std::vector<UsageReading>&& readings) {
  std::vector<UsageReading> out;
  std::map<std::string, size_t> at;
  for (auto& r : readings) {
    auto [it, fresh] = at.try_emplace(r.key, out.size());
    if (fresh) {
      out.push_back(std::move(r));
      continue;
    }
    UsageReading& e = out[it->second];
    if (r.five_sum() <= e.five_sum()) continue;
    const int64_t first_at = e.at_ms;
    e = std::move(r);
    e.at_ms = first_at;
  }
  return out;
}

struct BatchContext {
  Conn& c;
  const std::vector<Price>& prices;
  const std::vector<Account>& accounts;
  const std::string& device;
  UsageIngestReport& report;
};

Result<void> answer_store(BatchContext& b, const UsageFileJob& job, Result<UsageFileRead>& answer) {
  Conn& c = b.c;
  const UsageLogFile& f = job.file;
  if (!answer) {
    Json body = Json::object();
    body["file"] = f.path;
    body["error"] = answer.error().display();
    if (auto r = c.run("INSERT INTO app_events(ts, kind, body) VALUES(?1,'usage_read_failed',?2)", now_utc_text(),
                       json_dump(body));
        !r)
      return std::unexpected(r.error());
    ++b.report.files_failed;
    return {};
  }
  const std::string provider(provider_word(f.provider));
  const std::string session_key = project_path_key(f.session_path);
  std::string session_id = provider + ":" + f.session_id;
  int64_t project_id = 0;
  {
    auto found = c.one(
        "SELECT id, project_id FROM sessions WHERE file_key=?1",
        [&](const Stmt& row) {
          session_id = row.text(0);
          project_id = row.int64(1);
          return true;
        },
        session_key);
    if (!found) return std::unexpected(found.error());
  }
  const std::string file_key = project_path_key(f.path);
  int64_t account_id = 0;
  for (const auto& a : b.accounts)
    if (file_key.starts_with(a.key_prefix)) {
      account_id = a.id;
      break;
    }

  auto insert = c.prepare(
      "INSERT OR IGNORE INTO usage_rows(key, provider, account_id, project_id, session_id, agent_id, iteration, origin, "
      "entrypoint, model, speed, tier, at_ms, device_id, input_uncached, cache_read, cache_write_5m, cache_write_1h, "
      "output, reasoning, cost_micro, currency, price_id) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,'seen',?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22)");
  if (!insert) return std::unexpected(insert.error());
  auto raise = c.prepare(
      "UPDATE usage_rows SET input_uncached=?2, cache_read=?3, cache_write_5m=?4, cache_write_1h=?5, output=?6, "
      "reasoning=?7, cost_micro=?8, currency=?9, price_id=?10 "
      "WHERE key=?1 AND (input_uncached + cache_read + cache_write_5m + cache_write_1h + output) < ?11");
  if (!raise) return std::unexpected(raise.error());

  for (const auto& r : readings_merge(std::move(answer->readings))) {
    std::optional<int64_t> cost, price_id;
    std::string currency;
    if (r.cost) {
      cost = r.cost;
      currency = "USD";
    } else if (const Price* p = price_find(b.prices, provider, r.model, r.speed, r.at_ms); p && r.tier.empty()) {
      cost = price_cost_micro(*p, r);
      currency = p->currency;
      price_id = p->id;
    }
    insert->reset();
    insert->bind(1, r.key).bind(2, provider).bind(3, account_id).bind(4, project_id).bind(5, session_id);
    insert->bind(6, r.agent_id).bind(7, r.iteration).bind(8, r.entrypoint).bind(9, r.model).bind(10, r.speed);
    insert->bind(11, r.tier).bind(12, r.at_ms).bind(13, b.device).bind(14, r.input_uncached).bind(15, r.cache_read);
    insert->bind(16, r.cache_write_5m).bind(17, r.cache_write_1h).bind(18, r.output).bind(19, r.reasoning);
    insert->bind(20, cost).bind(21, currency).bind(22, price_id);
    if (auto done = insert->run(); !done) return done;
    if (c.changes() == 1) {
      ++b.report.rows_added;
      continue;
    }
    raise->reset();
    raise->bind(1, r.key).bind(2, r.input_uncached).bind(3, r.cache_read).bind(4, r.cache_write_5m);
    raise->bind(5, r.cache_write_1h).bind(6, r.output).bind(7, r.reasoning).bind(8, cost).bind(9, currency);
    raise->bind(10, price_id).bind(11, r.five_sum());
    if (auto done = raise->run(); !done) return done;
    b.report.rows_updated += c.changes();
  }

  for (const auto& [line, why] : answer->bad_lines) {
    if (auto r = c.run("INSERT INTO usage_quarantine(file_path, at, why, line) VALUES(?1,?2,?3,?4)", f.path,
                       now_utc_text(), why, text_cut_chars(line, kQuarantineChars));
        !r)
      return std::unexpected(r.error());
    ++b.report.lines_quarantined;
  }
  for (const auto& [at, limits] : answer->limit_snapshots) {
    if (auto r = limit_reading_save(c, codex_rate_limit_readings(limits, account_id, session_id, at)); !r)
      return std::unexpected(r.error());
    if (auto r = codex_credits_save(c, limits, at); !r) return r;
  }

  if (auto r = c.run(
          "INSERT INTO usage_files(file_key, path, provider, session_id, session_key, agent_id, offset, size, mtime, "
          "state) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) ON CONFLICT(file_key) DO UPDATE SET offset=excluded.offset, "
          "size=excluded.size, mtime=excluded.mtime, state=excluded.state",
          file_key, f.path, provider, session_id, session_key, f.agent_id, answer->offset,
          static_cast<int64_t>(f.size), f.mtime_ms, json_dump(answer->state));
      !r)
    return std::unexpected(r.error());
  ++b.report.files_read;
  return {};
}

struct FillingMark {
  bool on;
  explicit FillingMark(bool o) : on(o) {
    if (on) g_filling.fetch_add(1);
  }
  ~FillingMark() {
    if (on) g_filling.fetch_sub(1);
  }
};

}  // namespace

bool usage_filling() { return g_filling.load() != 0; }

Result<UsageIngestReport> usage_ingest(Db& db, std::vector<UsageLogFile> files) {
  const int64_t started = now_ms();
  UsageIngestReport report;
  report.files = static_cast<int64_t>(files.size());
  if (auto r = prices_shipped_load(db); !r) return std::unexpected(r.error());
  auto device = device_id_get(db);
  if (!device) return std::unexpected(device.error());
  auto accounts = accounts_read(db);
  if (!accounts) return std::unexpected(accounts.error());
  auto known = known_files_read(db, files);
  if (!known) return std::unexpected(known.error());

  std::stable_sort(files.begin(), files.end(),
                   [](const UsageLogFile& a, const UsageLogFile& b) { return a.mtime_ms < b.mtime_ms; });
  std::vector<UsageFileJob> jobs;
  for (auto& f : files) {
    auto k = known->find(project_path_key(f.path));
    if (k == known->end()) {
      jobs.push_back({std::move(f), 0, nullptr});
      continue;
    }
    const KnownFile& kf = k->second;
    if (static_cast<int64_t>(f.size) == kf.size && f.mtime_ms == kf.mtime) continue;
    if (static_cast<int64_t>(f.size) < kf.offset)
      jobs.push_back({std::move(f), 0, nullptr});  // rewritten: read again from the start
    else
      jobs.push_back({std::move(f), kf.offset, kf.state});
  }

  FillingMark filling(jobs.size() >= kFillingJobs);
  for (size_t from = 0; from < jobs.size(); from += kBatch) {
    const size_t count = std::min(kBatch, jobs.size() - from);
    auto answers = jobs_read(jobs, from, count);
    auto c = db.lock();
    auto stored = c->transaction([&](Conn& conn) -> Result<void> {
      auto prices = price_rows_load(conn);
      if (!prices) return std::unexpected(prices.error());
      BatchContext b{conn, *prices, *accounts, *device, report};
      for (size_t i = 0; i < count; ++i)
        if (auto r = answer_store(b, jobs[from + i], answers[i]); !r) return r;
      return {};
    });
    if (!stored) return std::unexpected(stored.error());
  }
  if (auto r = usage_session_ids_repair(db); !r) return std::unexpected(r.error());
  report.elapsed_ms = now_ms() - started;
  return report;
}

Result<UsageIngestReport> usage_of_files_ingest(Db& db, const std::vector<std::string>& paths) {
  std::vector<UsageLogFile> files;
  for (const auto& p : paths)
    if (auto f = usage_file_candidate(p)) files.push_back(std::move(*f));
  if (files.empty()) return UsageIngestReport{};
  return usage_ingest(db, std::move(files));
}

Result<void> usage_session_ids_repair(Db& db) {
  auto c = db.lock();
  std::vector<std::pair<std::string, std::string>> moves;
  {
    auto read = c->each(
        "SELECT DISTINCT f.session_id, s.id FROM usage_files f JOIN sessions s ON s.file_key=f.session_key "
        "WHERE f.session_id<>s.id",
        [&](const Stmt& row) { moves.emplace_back(row.text(0), row.text(1)); });
    if (!read) return std::unexpected(read.error());
  }
  for (const auto& [from, to] : moves) {
    if (auto r = c->run("UPDATE usage_rows SET session_id=?2 WHERE session_id=?1", from, to); !r)
      return std::unexpected(r.error());
    if (auto r = c->run("UPDATE usage_files SET session_id=?2 WHERE session_id=?1", from, to); !r)
      return std::unexpected(r.error());
  }
  auto any = c->one("SELECT EXISTS(SELECT 1 FROM usage_rows WHERE project_id=0)", first_int64);
  if (!any) return std::unexpected(any.error());
  if (any->value_or(0) == 0) return {};
  if (auto r = c->run(
          "UPDATE usage_rows SET project_id=(SELECT project_id FROM sessions s WHERE s.id=usage_rows.session_id) "
          "WHERE project_id=0 AND EXISTS(SELECT 1 FROM sessions s WHERE s.id=usage_rows.session_id)");
      !r)
    return std::unexpected(r.error());
  return {};
}

void usage_scan_fill_install() {
  SessionUsageFill fill;
  fill.files = [](Db& db, std::vector<UsageLogFile> files) -> Result<void> {
    auto report = usage_ingest(db, std::move(files));
    if (!report) return std::unexpected(report.error());
    return {};
  };
  fill.paths = [](Db& db, const std::vector<std::string>& paths) -> Result<void> {
    auto report = usage_of_files_ingest(db, paths);
    if (!report) return std::unexpected(report.error());
    return {};
  };
  session_usage_fill_set(std::move(fill));
}

}  // namespace tv
