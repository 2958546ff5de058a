// What an agent program gets from the studio besides its command line: the folder of the
// account it runs under, Claude Code's own variables, the helper command (the hook program
// and its `tollivane-helper` wrapper first on PATH, with the run's id and ticket), the
// ticket that proves a helper request comes from the run it names, and the folders the
// run's tool requests are judged against.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/error.h"
#include "engine/permit/scope.h"
#include "engine/permit/shell/project.h"
#include "engine/proc/start.h"
#include "engine/base/refusal_text.h"
#include "engine/run/start.h"

namespace tv {

class Db;
struct EngineContext;

/// The ordered environment entries a start sets on its program.
using EnvList = std::vector<EnvPair>;

// ---- Sign-in failures ----

/// The accounts whose program reported that it is not signed in: (program, account id)
/// to the text of the report. Kept in memory only.
struct LoginFailures {
  std::mutex lock;
  std::map<std::pair<std::string, int64_t>, std::string> entries;  // guarded by lock
};
std::shared_ptr<LoginFailures> login_failures_new();

/// Records (replaces) the failure of an account's sign-in.
void login_failure_put(LoginFailures& failures, std::string_view program, int64_t account, std::string text);
/// The text recorded for the account; absent when none.
std::optional<std::string> login_failure_get(LoginFailures& failures, std::string_view program, int64_t account);
/// Forgets the account's failure; nothing when none is recorded.
void login_failure_remove(LoginFailures& failures, std::string_view program, int64_t account);

// ---- Account folder ----

/// The variable that points a program at its account folder: CODEX_HOME for "codex",
/// GROK_HOME for "grok", CLAUDE_CONFIG_DIR for any other name.
std::string_view account_folder_variable(std::string_view program);

/// Removes every entry named exactly `name`.
void env_remove_named(EnvList& env, std::string_view name);
/// Removes every CLAUDE_CONFIG_DIR entry.
void env_without_claude_dir(EnvList& env);

/// The Claude Code folder of a run: the account folder when known, else the default
/// folder of the agent-program setup, else Claude Code's own folder (claude_config_dir).
std::optional<std::string> claude_folder_for_run(const std::optional<std::string>& account_folder,
                                                 const std::optional<std::string>& default_folder);

/// Whether Claude Code's to-do tools are turned on: false only for exactly "off".
bool todo_tools_wanted(const std::optional<std::string>& setting);
/// Whether an entry is named CLAUDE_CODE_ENABLE_TODO_TOOLS.
bool env_has_todo_tools(const EnvList& env);
/// Appends CLAUDE_CODE_ENABLE_TODO_TOOLS=1 unless `cli.claude.todo` is exactly "off" or
/// the list already names the variable. A failed read counts as on.
void todo_tools_env_add(Db& db, EnvList& env);

/// The sign-in check of an agent program, asked only for an account whose sign-in was
/// seen failing. `signed_in` answers for the program ("claude", "codex", "grok"), the
/// program file, the account folder (absent: the program's default) and the account id;
/// `state_store` then keeps the account's signed-in state at the time (ms) and drops its
/// own errors. An empty `signed_in` cannot check: the start goes on and the entry stays.
struct SigninCheck {
  std::function<bool(std::string_view program, const std::string& program_path,
                     const std::optional<std::string>& folder, int64_t account)>
      signed_in;
  std::function<void(std::string_view program, int64_t account, int64_t at_ms)> state_store;
};

/// The sign-in check of the account: nothing when no failure is recorded for it; else the
/// program's own check, outside the table's lock. Still signed out: `login_needed` with
/// the recorded text (the entry stays). Signed in again: the entry goes and the state is
/// stored.
std::expected<void, RunError> login_recheck(EngineContext& ctx, std::string_view program, int64_t account,
                                            const std::string& program_path, const std::optional<std::string>& folder,
                                            const SigninCheck& signin);

/// Options with the account folder variable set, and the account folder.
struct AccountEnv {
  Options options;
  std::optional<std::string> folder;
};

/// The account of a Codex or Grok run: the `account` of the options when it names an
/// account of this program (or no known account: then refused), else the project's choice;
/// its folder is checked for a failed sign-in and put into a copy of the options as
/// CODEX_HOME or GROK_HOME. Refusals: `storage` ("could not save: ..."), `could_not_start`
/// ("the account {id} is not known any more", "the account {id} is an account of {its
/// program}, not of {program}"), `login_needed`.
std::expected<AccountEnv, RunError> run_account_env(EngineContext& ctx, std::string_view program,
                                                    const std::string& project_folder, const std::string& program_path,
                                                    const Options& options, const SigninCheck& signin);

/// The account of a Claude Code run: the `account` of the options when present (0
/// included), else the project's choice; no folder for account 0 takes `default_folder`.
/// After the sign-in check, `env` loses every CLAUDE_CONFIG_DIR and gets the folder when
/// one is known. Gives the folder. Refusals as run_account_env.
std::expected<std::optional<std::string>, RunError> claude_account_env(
    EngineContext& ctx, const std::string& project_folder, const std::string& program_path, const Options& options,
    const std::optional<std::string>& default_folder, EnvList& env, const SigninCheck& signin);

// ---- Ticket ----

/// The run's ticket: 32 lower-case hex digits, the first half of SHA-256 over this
/// process's ticket secret and the run id (8 bytes, little-endian). The secret is drawn
/// once per process and kept in memory only, so a ticket dies with the engine that made
/// it. Never log or store the result.
std::string run_ticket_make(int64_t run_id);

// ---- Helper command ----

/// The hook program's file name in the data folder's `bin`.
inline constexpr std::string_view kHookProgramName = "tollivane-hook";
/// The wrapper the agent runs.
inline constexpr std::string_view kHelperWrapperName = "tollivane-helper";

/// The content of the `tollivane-helper` wrapper.
std::string helper_wrapper_text();

/// The hook program that belongs to the running program file `own_program`: tollivane-hook,
/// else hookprog, in its folder; when that folder is named "deps" or "examples" (a
/// development build), also both names in the folder above. Absent when none is a file.
std::optional<std::string> hook_program_find(const std::string& own_program);

/// The helper variables and the wrapper: installs the hook program found beside the
/// running program (or `own_program` when given), sets TOLLIVANE_RUN, TOLLIVANE_TICKET and
/// TOLLIVANE_DATA (replacing earlier entries of those names), writes the wrapper into
/// `<data>/bin` when its bytes differ, and puts that folder first on PATH. Failures are
/// swallowed: without the folder or the wrapper, PATH stays as it was.
void hook_helper_install(int64_t run_id, const std::string& data, EnvList& env,
                         const std::optional<std::string>& own_program = std::nullopt);

/// The search path a start's program would see: the last PATH entry of the list (any
/// letter case), else the user's environment's, else this process's; else empty.
std::string env_search_path(const EnvList& env);

// ---- Accounts of a run ----

/// The folder of an account; absent when no row has the id.
Result<std::optional<std::string>> account_folder_get(Db& db, int64_t id);
/// The account the project of the folder uses for the program ("claude", "codex" or
/// "grok"); 0 when no project has that folder. Error "no accounts for <name>" for any other
/// program, or the database's error.
Result<int64_t> project_account_id(Db& db, std::string_view program, const std::string& project_folder);
/// The folder of account `id` of the program: none for 0; a sentence when the account is
/// unknown ("the account <id> is not known any more") or belongs to another program.
std::expected<std::optional<std::string>, std::string> account_find(Db& db, std::string_view program, int64_t id);

/// What a start copies of the engine's agent-program setup (the run registries' launch
/// settings): the data folder, the variables given to every start, the found program, the
/// default Claude Code folder and the interval between program starts.
struct AgentSetup {
  std::string data;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> claude_path;
  std::optional<std::string> claude_folder;
  std::chrono::milliseconds interval{1000};
};

/// The setup as the context's run registries hold it (defaults without registries).
AgentSetup agent_setup_copy(EngineContext& ctx);

}  // namespace tv
