// Sign-in of the agent programs: the probes that ask Claude Code, Codex and Grok who is
// signed in to an account (each bounded in time, so a program that hangs cannot hold up
// its caller), the test that tells a subscription from a key, the cached summary checked
// before every one-question ask; and the sign-in failures of agent runs: telling from a
// failed turn's error text that the program is no longer signed in, and recording such a
// failure of a Claude Code run so that the next start of that account checks the sign-in
// first and the owner learns that the account must be signed in again.
//
// Lock order: the sign-in cache's lock is taken alone and never while a program runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/base/json.h"

namespace tv {

class Db;
struct EngineContext;

// ---- Probes ----

/// How long a probe waits for its program before ending it.
inline constexpr std::chrono::milliseconds kSigninProbeLimit{30000};

/// Who is signed in to one program and account.
struct SignInState {
  std::string provider;  // "claude", "codex" or "grok"
  int64_t account_id = 0;
  bool signed_in = false;
  std::string method;  // Claude Code's authMethod; the last word of Codex's or Grok's line
  std::string plan;    // Claude Code's subscriptionType
  std::string words;   // why not signed in; empty when signed in
};

/// Claude Code's "auth status --json", reduced to email, orgName, loggedIn, authMethod and
/// subscriptionType. Errors: "the CLI could not be started: <reason>", "the CLI said:
/// <output>: <parser's reason>", "the CLI did not answer within <n> seconds".
Result<Json> claude_signin_state(const std::string& program, const std::optional<std::string>& folder,
                                 std::chrono::milliseconds limit = kSigninProbeLimit);
/// The state of Claude Code for the account; a failed status call gives its text as words.
SignInState claude_signin_read(const std::string& program, const std::optional<std::string>& folder,
                               int64_t account_id, std::chrono::milliseconds limit = kSigninProbeLimit);
/// The state of Codex from "login status" (account id 0).
SignInState codex_signin_state(const std::string& program, const std::optional<std::string>& folder,
                               std::chrono::milliseconds limit = kSigninProbeLimit);
/// The state of Grok from "models" (account id 0).
SignInState grok_signin_state(const std::string& program, const std::optional<std::string>& folder,
                              std::chrono::milliseconds limit = kSigninProbeLimit);
/// True when the method is a subscription sign-in of that program.
bool codex_auth_kind(std::string_view provider, std::string_view method);

// ---- The summary before an ask ----

/// Why a program cannot answer asks: "on_key" or "signed_out", with words.
struct SignInProblem {
  std::string code;
  std::string words;
  bool operator==(const SignInProblem&) const = default;
};

/// The summaries of recent probes, by program path, provider and account folder. One for
/// the process (signin_cache()); tests make their own with a clock of their own.
class SigninCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit SigninCache(Clock clock = {}, std::chrono::milliseconds probe_limit = kSigninProbeLimit);

  /// The stored summary when it is young enough: 600 s for ready, 45 s for a problem.
  std::optional<std::optional<SignInProblem>> fresh(const std::string& key);
  void store(const std::string& key, const std::optional<SignInProblem>& summary);
  /// Forgets one program, provider and account folder.
  void remove(const std::string& program, std::string_view provider, const std::optional<std::string>& folder);
  /// Forgets everything.
  void clear();
  size_t size();
  std::chrono::milliseconds probe_limit() const { return probe_limit_; }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point at;
    std::optional<SignInProblem> summary;
  };
  Clock clock_;
  std::chrono::milliseconds probe_limit_;
  std::mutex lock_;
  std::map<std::string, Entry> entries_;  // guarded by lock_
};

/// The process's cache.
SigninCache& signin_cache();
/// "<program>|<provider>|<folder>".
std::string signin_cache_key(const std::string& program, std::string_view provider,
                             const std::optional<std::string>& folder);

/// None when the program is ready for asks, else the problem; served from the cache while
/// it is fresh, else probed (outside the cache's lock) and stored.
std::optional<SignInProblem> agent_signin_summary(std::string_view provider, const std::string& program,
                                                  const std::optional<std::string>& folder, int64_t account_id,
                                                  SigninCache& cache = signin_cache());

// ---- Failures of runs ----

/// True when the text, lower-cased, holds one of the programs' sign-in failure phrases
/// ("please run /login", "invalid api key", "oauth token has expired",
/// "authentication_error", "not logged in"), or "401" together with "unauthorized".
bool auth_failure_text_match(std::string_view text);

/// The text on one line: every run of white space made one space, cut to its first 200
/// characters. Ill-formed UTF-8 counts as one U+FFFD per bad byte.
std::string text_one_line(std::string_view text);
/// The text with each run of white space as one space, cut to `most` characters.
std::string text_squeeze(std::string_view text, size_t most);

/// The setting that keeps an account's sign-in state: "login.<program>.<account>".
std::string login_state_key(std::string_view program, int64_t account);

/// Records that a Claude Code run failed because its account is not signed in: the words
/// (`text_one_line` of the error) replace the account's entry in the engine's sign-in
/// failures, the run gets a `login_failed` event {"words":…}, and the account's state
/// becomes "out" (first "in" when none was recorded). `account` is absent for a run
/// under the program's own home (kept as account 0). Failures inside are dropped.
/// Returns true when the account went from signed in to signed out; the owner is then told
/// with the account's critical `login_lost` alert (key "login:claude:<account>").
bool login_failed_record(EngineContext& engine, int64_t run_id, std::optional<int64_t> account,
                         std::string_view error);

}  // namespace tv
