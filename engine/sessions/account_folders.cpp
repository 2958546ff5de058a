// Session folders of agent accounts. See account_folders.h.
#include "engine/sessions/account_folders.h"

#include <filesystem>

#include "engine/base/text.h"
#include "engine/sessions/accounts.h"
#include "engine/sessions/homes.h"
#include "engine/sessions/records.h"
#include "engine/sessions/watcher.h"
#include "engine/store/db.h"
#include "engine/store/project_keys.h"

namespace tv {

Result<std::vector<std::string>> account_session_dirs(Db& db, std::string_view program) {
  auto accounts = provider_accounts(db, program);
  if (!accounts) return std::unexpected(accounts.error());
  const char* below = program == "claude" ? "projects" : "sessions";
  std::vector<std::string> out;
  for (const auto& account : *accounts) {
    // A blank folder would join into a path relative to the engine's working folder.
    if (account.id == 0 || !account.folder || text_trim(*account.folder).empty()) continue;
    out.push_back((std::filesystem::path(*account.folder) / below).string());
  }
  return out;
}

void agent_caches_refresh(Db& db) {
  for (Provider p : {Provider::claude, Provider::codex, Provider::grok}) {
    auto dirs = account_session_dirs(db, provider_word(p));
    account_session_folders_set(p, dirs ? std::move(*dirs) : std::vector<std::string>{});
  }
}

void accounts_changed_follow(Db& db, SessionWatcher* watcher) {
  agent_caches_refresh(db);
  if (watcher) session_roots_refresh(*watcher);
}

Result<int64_t> accounts_folders_list(Db& db, std::string_view file_path) {
  const std::string file_key = path_key(file_path);
  auto c = db.lock();
  auto st = c->query("SELECT id, folder FROM accounts ORDER BY id");
  if (!st) return std::unexpected(st.error());
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return 0;
    // The folder's key with a separator after it, so that "acc" does not hold "acc2/…".
    const std::string folder_key = path_key(st->text(1)) + "/";
    if (file_key.starts_with(folder_key)) return st->int64(0);
  }
}

}  // namespace tv
