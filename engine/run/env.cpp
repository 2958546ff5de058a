// The environment, account folder, helper command, ticket and scope of an agent run.
#include "engine/run/env.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "engine/base/clock.h"
#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/hook_setup/program_copy.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/store/project_keys.h"
#include "engine/sessions/homes.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "platform/process_alive.h"
#include "platform/folders.h"

namespace tv {

namespace fs = std::filesystem;

// ---- Sign-in failures ----

std::shared_ptr<LoginFailures> login_failures_new() { return std::make_shared<LoginFailures>(); }

void login_failure_put(LoginFailures& failures, std::string_view program, int64_t account, std::string text) {
  std::lock_guard g(failures.lock);
  failures.entries[{std::string(program), account}] = std::move(text);
}

std::optional<std::string> login_failure_get(LoginFailures& failures, std::string_view program, int64_t account) {
  std::lock_guard g(failures.lock);
  auto it = failures.entries.find({std::string(program), account});
  if (it == failures.entries.end()) return std::nullopt;
  return it->second;
}

void login_failure_remove(LoginFailures& failures, std::string_view program, int64_t account) {
  std::lock_guard g(failures.lock);
  failures.entries.erase({std::string(program), account});
}

// ---- Account folder ----

std::string_view account_folder_variable(std::string_view program) {
  if (program == "codex") return "CODEX_HOME";
  if (program == "grok") return "GROK_HOME";
  return "CLAUDE_CONFIG_DIR";
}

void env_remove_named(EnvList& env, std::string_view name) {
  std::erase_if(env, [&](const EnvPair& e) { return e.first == name; });
}

void env_without_claude_dir(EnvList& env) { env_remove_named(env, "CLAUDE_CONFIG_DIR"); }

std::optional<std::string> claude_folder_for_run(const std::optional<std::string>& account_folder,
                                                 const std::optional<std::string>& default_folder) {
  if (account_folder) return account_folder;
  if (default_folder) return default_folder;
  return claude_config_dir();
}

bool todo_tools_wanted(const std::optional<std::string>& setting) { return !(setting && *setting == "off"); }

bool env_has_todo_tools(const EnvList& env) {
  return std::ranges::any_of(env, [](const EnvPair& e) { return e.first == "CLAUDE_CODE_ENABLE_TODO_TOOLS"; });
}

void todo_tools_env_add(Db& db, EnvList& env) {
  auto setting = settings_get(db, "cli.claude.todo");
  if (!todo_tools_wanted(setting ? *setting : std::nullopt)) return;
  if (env_has_todo_tools(env)) return;
  env.emplace_back("CLAUDE_CODE_ENABLE_TODO_TOOLS", "1");
}

// ---- Accounts ----

namespace {

// The program name of an account; absent when no row has the id.
Result<std::optional<std::string>> account_provider_get(Db& db, int64_t id) {
  auto conn = db.lock();
  return conn->one("SELECT provider FROM accounts WHERE id=?1", first_text, id);
}


RunError storage_refusal(const Error& e) { return Refused::storage(e.display()); }

RunError could_not_start(std::string reason) { return refused::CouldNotStart{std::move(reason)}; }

}  // namespace

// The account the project chose for the program; 0 when the project has no row.
Result<int64_t> project_account_id(Db& db, std::string_view program, const std::string& project_folder) {
  // The column name comes from this fixed choice, never from the caller's text.
  if (program != "claude" && program != "codex" && program != "grok") return fail("no accounts for ", program);
  std::string_view column = program == "codex" ? "codex_account" : program == "grok" ? "grok_account" : "account_id";
  auto conn = db.lock();
  auto account = conn->one(fmt::format("SELECT {} FROM projects WHERE path_key=?1", column), first_int64,
                           project_path_key(project_folder));
  if (!account) return std::unexpected(account.error());
  return account->value_or(0);
}

// The folder of account `id` of the program: none for 0; a sentence when the account is
// unknown or belongs to another program.
std::expected<std::optional<std::string>, std::string> account_find(Db& db, std::string_view program, int64_t id) {
  if (id == 0) return std::nullopt;
  auto conn = db.lock();
  auto row = conn->one("SELECT provider, folder FROM accounts WHERE id=?1",
                       [](const Stmt& r) { return std::pair{r.text(0), r.text(1)}; }, id);
  if (!row) return std::unexpected(row.error().display());
  if (!*row) return std::unexpected(fmt::format("the account {} is not known any more", id));
  auto& [provider, folder] = **row;
  if (provider != program) {
    return std::unexpected(fmt::format("the account {} is an account of {}, not of {}", id, provider, program));
  }
  return std::move(folder);
}

// The folder of an account; absent when no row has the id.
Result<std::optional<std::string>> account_folder_get(Db& db, int64_t id) {
  auto conn = db.lock();
  return conn->one("SELECT folder FROM accounts WHERE id=?1", first_text, id);
}

std::expected<void, RunError> login_recheck(EngineContext& ctx, std::string_view program, int64_t account,
                                            const std::string& program_path, const std::optional<std::string>& folder,
                                            const SigninCheck& signin) {
  if (!ctx.login_failures) return {};
  // The table's lock is not held while the program's check runs.
  std::optional<std::string> text = login_failure_get(*ctx.login_failures, program, account);
  if (!text || !signin.signed_in) return {};
  if (!signin.signed_in(program, program_path, folder, account)) {
    return std::unexpected(refused::LoginNeeded{std::string(program), account, std::move(*text)});
  }
  login_failure_remove(*ctx.login_failures, program, account);
  if (signin.state_store) signin.state_store(program, account, now_ms());
  return {};
}

std::expected<AccountEnv, RunError> run_account_env(EngineContext& ctx, std::string_view program,
                                                    const std::string& project_folder, const std::string& program_path,
                                                    const Options& options, const SigninCheck& signin) {
  if (!ctx.db) return std::unexpected(Refused::storage("no database"));
  Db& db = *ctx.db;
  int64_t account = 0;
  bool chosen = false;
  if (options.account && *options.account != 0) {
    auto owner = account_provider_get(db, *options.account);
    if (!owner) return std::unexpected(storage_refusal(owner.error()));
    // An unknown account is kept so that the lookup below refuses it by name; one of
    // another program gives way to the project's choice.
    if (!*owner || **owner == program) {
      account = *options.account;
      chosen = true;
    }
  } else if (options.account) {
    chosen = true;  // 0: the program's own sign-in
  }
  if (!chosen) {
    auto project = project_account_id(db, program, project_folder);
    if (!project) return std::unexpected(storage_refusal(project.error()));
    account = *project;
  }

  auto folder = account_find(db, program, account);
  if (!folder) return std::unexpected(could_not_start(folder.error()));
  if (auto ok = login_recheck(ctx, program, account, program_path, *folder, signin); !ok) {
    return std::unexpected(ok.error());
  }

  AccountEnv out{options, *folder};
  if (out.folder) {
    const std::string_view variable = account_folder_variable(program);
    env_remove_named(out.options.env, variable);
    out.options.env.emplace_back(std::string(variable), *out.folder);
  }
  return out;
}

std::expected<std::optional<std::string>, RunError> claude_account_env(
    EngineContext& ctx, const std::string& project_folder, const std::string& program_path, const Options& options,
    const std::optional<std::string>& default_folder, EnvList& env, const SigninCheck& signin) {
  if (!ctx.db) return std::unexpected(Refused::storage("no database"));
  Db& db = *ctx.db;
  int64_t account = 0;
  if (options.account) {
    account = *options.account;
  } else {
    auto project = project_account_id(db, "claude", project_folder);
    if (!project) return std::unexpected(storage_refusal(project.error()));
    account = *project;
  }
  auto found = account_folder_get(db, account);
  if (!found) return std::unexpected(storage_refusal(found.error()));
  std::optional<std::string> folder = *found;
  if (!folder && account != 0) {
    return std::unexpected(could_not_start(fmt::format("the account {} is not known any more", account)));
  }
  if (!folder) folder = default_folder;
  if (auto ok = login_recheck(ctx, "claude", account, program_path, folder, signin); !ok) {
    return std::unexpected(ok.error());
  }
  env_without_claude_dir(env);
  if (folder) env.emplace_back("CLAUDE_CONFIG_DIR", *folder);
  return folder;
}

// ---- Ticket ----

namespace {

// Drawn once per process, on first use; never leaves memory.
const std::array<unsigned char, 32>& ticket_secret() {
  static const std::array<unsigned char, 32> secret = [] {
    std::array<unsigned char, 32> s{};
    if (sodium_init() < 0) std::abort();  // no safe random source: nothing can be trusted
    randombytes_buf(s.data(), s.size());
    return s;
  }();
  return secret;
}

}  // namespace

std::string run_ticket_make(int64_t run_id) {
  const auto& secret = ticket_secret();
  unsigned char id[8];
  auto u = static_cast<uint64_t>(run_id);
  for (int i = 0; i < 8; ++i) id[i] = static_cast<unsigned char>(u >> (8 * i));
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, secret.data(), secret.size());
  crypto_hash_sha256_update(&st, id, sizeof id);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (int i = 0; i < 16; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  sodium_memzero(digest, sizeof digest);
  return out;
}

// ---- Helper command ----

namespace {

bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}


// Writes the file whole unless it already holds exactly these bytes and this mode.
Result<void> file_put_if_changed(const std::string& path, std::string_view bytes, mode_t mode) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == mode) {
    if (auto old = file_bytes_read(path); old && *old == bytes) return {};
  }
  auto w = file_write_atomic(path, bytes, mode);
  if (!w) return fail(w.error().display());
  // The umask may have taken bits off; the wrapper and the hook must stay runnable.
  if (::chmod(path.c_str(), mode) != 0) return fail("cannot write ", path);
  return {};
}


}  // namespace

std::string helper_wrapper_text() {
  return "#!/bin/sh\nexec \"$(dirname \"$0\")/" + std::string(kHookProgramName) + "\" helper \"$@\"\n";
}

std::optional<std::string> hook_program_find(const std::string& own_program) {
  const fs::path folder = fs::path(own_program).parent_path();
  if (folder.empty()) return std::nullopt;
  std::vector<fs::path> folders{folder};
  const std::string name = folder.filename().string();
  if (name == "deps" || name == "examples") folders.push_back(folder.parent_path());
  for (const auto& f : folders) {
    for (std::string_view candidate : {kHookProgramName, std::string_view("hookprog")}) {
      fs::path p = f / std::string(candidate);
      if (is_plain_file(p)) return p.string();
    }
  }
  return std::nullopt;
}

std::string env_search_path(const EnvList& env) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (ascii_iequal(it->first, "PATH")) return it->second;
  }
  if (auto user = process_user_environment()) {
    for (const auto& [name, value] : *user) {
      if (ascii_iequal(name, "PATH")) return value;
    }
  }
  if (const char* own = std::getenv("PATH")) return own;
  return {};
}

void hook_helper_install(int64_t run_id, const std::string& data, EnvList& env,
                         const std::optional<std::string>& own_program) {
  const auto program = own_program ? own_program : platform::own_program_path();
  if (program) {
    if (auto hook = hook_program_find(*program)) (void)hook_program_install(*hook, data);
  }

  for (std::string_view name : {"TOLLIVANE_RUN", "TOLLIVANE_TICKET", "TOLLIVANE_DATA"}) env_remove_named(env, name);
  env.emplace_back("TOLLIVANE_RUN", std::to_string(run_id));
  env.emplace_back("TOLLIVANE_TICKET", run_ticket_make(run_id));
  env.emplace_back("TOLLIVANE_DATA", data);

  const std::string bin = data + "/bin";
  if (!private_dirs_create(bin)) return;
  if (!file_put_if_changed(bin + "/" + std::string(kHelperWrapperName), helper_wrapper_text(), 0755)) return;

  const std::string present = env_search_path(env);
  std::erase_if(env, [](const EnvPair& e) { return ascii_iequal(e.first, "PATH"); });
  // An empty element of PATH means the working folder, so none is written when the
  // present path is empty: the project's own files must not shadow programs.
  env.emplace_back("PATH", present.empty() ? bin : bin + ":" + present);
}

AgentSetup agent_setup_copy(EngineContext& ctx) {
  AgentSetup s;
  s.data = ctx.data;
  if (!ctx.runs) return s;
  std::lock_guard g(ctx.runs->launch_lock);
  const LaunchSettings& l = ctx.runs->launch;
  if (!l.data.empty()) s.data = l.data;
  for (const std::string& entry : l.list) {
    auto eq = entry.find('=');
    if (eq != std::string::npos && eq > 0) s.env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  s.claude_path = l.programs[0];
  s.claude_folder = l.programs[3];
  s.interval = std::chrono::duration_cast<std::chrono::milliseconds>(l.durations[0]);
  return s;
}

}  // namespace tv
