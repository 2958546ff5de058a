// Sign-in failures of agent runs: telling from a failed turn's error text that the program
// is no longer signed in to its account, and recording such a failure of a Claude Code run
// so that the next start of that account checks the sign-in first and the owner learns
// that the account must be signed in again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tv {

class Db;
struct EngineContext;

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
