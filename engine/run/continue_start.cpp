// Continuing a known session as a new run; see continue_start.h.
#include "engine/run/continue_start.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "engine/base/json.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/run/checks.h"
#include "engine/run/env.h"
#include "engine/run/live.h"
#include "engine/sessions/account_folders.h"
#include "engine/sessions/live.h"
#include "engine/store/project_keys.h"
#include "engine/sessions/records.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"

namespace tv {

namespace fs = std::filesystem;

namespace {

Refused storage_of(const Error& e) { return Refused::storage(e.display()); }

bool is_folder(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

bool is_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// Continues of one session are made one after the other: the live-run check of a second
// continue must see the run that the first one started, or both would drive the session.
class ContinueGate {
 public:
  class Pass {
   public:
    Pass(ContinueGate& gate, std::string key) : gate_(gate), key_(std::move(key)) {}
    ~Pass() {
      {
        std::lock_guard g(gate_.lock_);
        gate_.busy_.erase(key_);
      }
      gate_.freed_.notify_all();
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    ContinueGate& gate_;
    std::string key_;
  };

  /// Waits until no other continue of the key is under way and marks it as under way.
  Pass enter(std::string key) {
    std::unique_lock g(lock_);
    freed_.wait(g, [&] { return !busy_.contains(key); });
    busy_.insert(key);
    return Pass(*this, std::move(key));
  }

 private:
  std::mutex lock_;
  std::condition_variable freed_;
  std::set<std::string> busy_;  // guarded by lock_
};

ContinueGate& continue_gate() {
  static ContinueGate gate;
  return gate;
}

}  // namespace

Result<std::optional<SessionFacts>> session_facts_read(Db& db, std::string_view session_key) {
  auto c = db.lock();
  return c->one(
      "SELECT s.provider, s.native_id, p.path, s.file_path, s.title_user, s.title_native "
      "FROM sessions s JOIN projects p ON p.id = s.project_id WHERE s.id=?1",
      [](const Stmt& row) {
        SessionFacts f;
        f.provider = row.text(0);
        f.native_id = row.text(1);
        f.project_path = row.text(2);
        f.file_path = row.text(3);
        std::string title_user = row.text(4);
        f.title = title_user.empty() ? row.text(5) : std::move(title_user);
        return f;
      },
      session_key);
}

FileAge session_file_age_check(const std::string& path, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  if (ec) return {};
  const auto at = std::chrono::file_clock::to_sys(written);
  FileAge age;
  if (now > at) age.seconds = static_cast<uint64_t>(std::chrono::floor<std::chrono::seconds>(now - at).count());
  age.recent = age.seconds < static_cast<uint64_t>(kRecentWrite.count());
  return age;
}

FileAge session_file_age_check(const std::string& path) {
  return session_file_age_check(path, std::chrono::system_clock::now());
}

std::expected<std::vector<Holder>, RunError> session_holders_find(EngineContext& ctx, int64_t account,
                                                                  std::string_view native_id) {
  auto folder = account_folder_get(*ctx.db, account);
  if (!folder) return std::unexpected(storage_of(folder.error()));
  const std::optional<std::string> home = claude_folder_for_run(*folder, agent_setup_copy(ctx).claude_folder);
  if (!home) return std::vector<Holder>();

  // The studio's own stream runs have the session open too; they are not holders.
  std::vector<uint32_t> own;
  if (ctx.runs) {
    for (const auto& handle : live_runs_all(*ctx.runs))
      if (const uint32_t pid = handle->program_pid(); pid != 0) own.push_back(pid);
  }

  std::vector<Holder> out;
  for (LiveSession& s : cli_live_sessions_read(*home, native_id, own)) {
    Holder h;
    h.pid = s.pid;
    h.entrypoint = s.entrypoint.value_or("");
    h.name = s.name.value_or("");
    h.status = s.status.value_or("");
    out.push_back(std::move(h));
  }
  return out;
}

std::expected<void, RunError> session_continue_check(EngineContext& ctx, std::string_view session_key,
                                                     bool take_over, int64_t account) {
  if (take_over) return {};
  SessionRow row;
  {
    auto c = ctx.db->lock();
    auto found = c->one("SELECT provider, native_id, entrypoint, file_mtime FROM sessions WHERE id=?1",
                        [](const Stmt& r) {
                          SessionRow s;
                          s.provider = r.text(0);
                          s.native_id = r.text(1);
                          s.entrypoint = r.is_null(2) ? std::string() : r.text(2);
                          s.file_mtime = r.int64(3);
                          return s;
                        },
                        session_key);
    if (!found) return std::unexpected(storage_of(found.error()));
    if (!*found) return {};
    row = std::move(**found);
  }
  const std::optional<std::string> carried = [&] {
    auto c = ctx.db->lock();
    return carried_setting_get(*c, row.native_id);
  }();
  std::string place;
  {
    auto c = ctx.db->lock();
    place = session_runs_summary(*c, row, carried);
  }
  if (place.empty()) return {};

  std::vector<Holder> holders;
  if (row.provider == "claude") {
    auto found = session_holders_find(ctx, account, row.native_id);
    if (!found) return std::unexpected(found.error());
    holders = std::move(*found);
  }
  return std::unexpected(Refused(refused::Outside{std::move(place), std::move(holders)}));
}

std::expected<int64_t, RunError> run_start_cmd(EngineContext& ctx, std::string_view session_key, bool take_over,
                                               const Options& options) {
  if (auto mode = permission_mode_check(options.permission_mode); !mode) return std::unexpected(mode.error());

  auto pass = continue_gate().enter(std::string(session_key));

  auto read = session_facts_read(*ctx.db, session_key);
  if (!read) return std::unexpected(storage_of(read.error()));
  if (!*read) return std::unexpected(Refused(refused::SessionUnknown{std::string(session_key)}));
  const SessionFacts facts = std::move(**read);

  if (ctx.runs) {
    if (auto live = live_run_by_native_id(*ctx.runs, facts.native_id)) return *live;
  }

  auto account = accounts_folders_list(*ctx.db, facts.file_path);
  if (!account) return std::unexpected(storage_of(account.error()));
  Options chosen = options;
  chosen.account = *account;

  if (facts.provider == "claude") {
    if (!is_file(facts.file_path)) return std::unexpected(Refused(refused::TranscriptMissing{facts.file_path}));
    if (!is_folder(facts.project_path)) return std::unexpected(Refused(refused::FolderMissing{facts.project_path}));
    if (auto ok = session_continue_check(ctx, session_key, take_over, *account); !ok)
      return std::unexpected(ok.error());
    if (!take_over) {
      auto holders = session_holders_find(ctx, *account, facts.native_id);
      if (!holders) return std::unexpected(holders.error());
      if (!holders->empty()) return std::unexpected(Refused(refused::Held{std::move(*holders)}));
      FileAge age = session_file_age_check(facts.file_path);
      if (age.recent) return std::unexpected(Refused(refused::WrittenJustNow{age.seconds}));
    }
  } else if (!facts.provider.ends_with(kWindowStarterSuffix) && run_starter_filled(facts.provider)) {
    // The other programs keep their sessions themselves: the project folder is all to check.
    if (!is_folder(facts.project_path)) return std::unexpected(Refused(refused::FolderMissing{facts.project_path}));
    if (auto ok = session_continue_check(ctx, session_key, take_over, *account); !ok)
      return std::unexpected(ok.error());
  } else {
    return std::unexpected(Refused::not_yet_built("continuing a " + facts.provider + " session"));
  }

  // No database or registry lock is held while the program starts: a start takes seconds.
  return run_starter_get(run_starter_slot(ctx, facts.provider))(ctx, facts.project_path, facts.title, facts.native_id,
                                                              chosen);
}

}  // namespace tv
