// What follows a turn of an agent run: a turn that ended well clears the run's pending
// retry, one the owner stopped drops it, and a failed one is sorted (usage limit, passing
// trouble, final, unknown) and either waits for a retry (`retry_wait`), is not retried
// (`retry_not`) or gives up (`retry_gave_up` with a critical alert). The states live in the
// registries' retry table; the retry tick (run/resume.h) continues them when they fall due.
// Also the small helpers the drivers and the tick share: the per-project switches for
// retrying and for continuing after a reset, the failure texts' tests and the give-up; and
// the owner's retry stop and the close of a run. Failures no rule tells apart are put to
// the retry judge (run/judge.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/run/live.h"

namespace tv {

class Db;
struct EngineContext;
struct RunRegistries;

/// What a driver read of a usage limit at the end of a turn.
struct LimitReading {
  std::optional<int64_t> resets_at;  // Unix seconds; absent when not told
};

/// How one turn ended, as the driver saw it.
struct TurnOutcome {
  std::optional<LimitReading> limit;  // absent: no usage-limit reading for this turn
  std::string text;                   // the failure text; may be empty
  std::optional<std::string> code;    // "serverOverloaded", "stop:…", "subtype:…", "died", …
  bool ended_well = false;
  bool failed = false;  // neither flag: the owner stopped the turn
  /// The run's options as it ran, for a run that is no longer live when its failure is
  /// judged (its program ended): a retry starts the session again with them.
  std::optional<Options> options;
};

/// Decides what follows the turn (see the top of this file). Gives the database's error
/// when the run cannot be read; an unknown run changes nothing.
Result<void> retry_after_failure(EngineContext& ctx, int64_t run_id, std::string_view provider,
                                 const TurnOutcome& outcome);
/// The same at a given time (Unix ms), which dates the retry and reads the reset words.
Result<void> retry_after_failure_at(EngineContext& ctx, int64_t run_id, std::string_view provider,
                                    const TurnOutcome& outcome, int64_t now_ms);

/// What a failure text and code were taken for.
struct RetryClass {
  std::string rule;  // "text:<pattern>", "auth", "context", "code:<name>", "limit" or ""
  RetryKind kind = RetryKind::unknown;
};
/// Sorts a failure by its text and code alone (no limit reading, no stored verdict): the
/// final patterns, sign-in and too-long context, the code, the limit patterns, the passing
/// troubles, the limit words; the first that matches wins. Patterns marked for one program
/// match only for that provider word.
RetryClass retry_classify(std::string_view provider, std::string_view text, const std::optional<std::string>& code);

/// Whether the run moved on since the event id `mark`: a tool result, or a said line of
/// the model (not a synthetic one) with a tool call or with words other than the failure's.
/// A database error counts as no progress.
bool run_progress_since(Db& db, int64_t run_id, int64_t mark, std::string_view failure_text);

/// The stored verdict on whether failures with these words are worth a retry; absent when
/// none is stored or it cannot be read.
std::optional<bool> retry_verdict_get(Db& db, std::string_view text);
/// The settings key of the verdict on a failure text: "retry.verdict." and 16 hex digits.
std::string retry_verdict_key(std::string_view text);
/// The failure's words as verdicts are kept: lower-cased, numbers masked, single spaces,
/// at most 300 characters.
std::string retry_words(std::string_view text);
/// A word with digits made "#": "gpt-5" gives "gpt-#", "4f3a9c" gives "#".
std::string retry_word_mask(std::string_view word);

/// The words after "try again at " as the reset reader takes them: four-digit years and
/// trailing commas dropped, "5th" made "5".
std::vector<std::string> reset_words(std::string_view text);
/// When a usage limit resets (Unix seconds): the limit reading's time, else a later time
/// named after "try again at " in the failure text; absent when none is known.
std::optional<int64_t> retry_time_parse(const std::optional<LimitReading>& limit, std::string_view failure_text,
                                        int64_t now_ms);
/// The latest reset (Unix seconds) still to come among the account's current usage-limit
/// readings of the provider that are full (the newest reading of each window seen in the
/// last eight days); absent when there is none or the readings cannot be read.
std::optional<int64_t> retry_reading_reset(Db& db, std::string_view provider, int64_t account, int64_t now_ms);
/// The run's options as it now stands, with the model and effort changed during the run;
/// empty options when its program is not live (a console-window run included).
Options retry_run_snapshot(EngineContext& ctx, int64_t run_id);

/// Whether the project's runs are retried by themselves: `retry.project.<key>` "on" or
/// "off", else not when `retry.auto` is "off".
bool retry_auto_on(Db& db, std::string_view folder);
/// Whether the project's runs continue by themselves after a usage-limit reset
/// (`continue.project.<key>`, else `continue.auto`: "off", "high" or on).
bool continue_auto_for_project(Db& db, std::string_view folder);

/// True when the text (any case) says the prompt or the conversation no longer fits.
bool context_too_long_text(std::string_view text);

/// The text with white space runs made one space and both ends trimmed, cut to `most`
/// characters: the form of failure texts in the retry events.
std::string retry_text_squeeze(std::string_view text, size_t most);
/// The first `most` characters (not bytes) of the text.
std::string text_first_chars(std::string_view text, size_t most);

/// Stores the state under the run id and gives the one it replaced. The caller holds the
/// retry table's lock.
std::shared_ptr<RetryState> retry_state_put(RunRegistries& runs, int64_t run_id, std::shared_ptr<RetryState> state);
/// Takes the run's state out (null when it has none). The caller holds the lock.
std::shared_ptr<RetryState> retry_state_take(RunRegistries& runs, int64_t run_id);

/// Ends the run's automatic retry: writes `retry_gave_up` {tool, text, tries, why}, raises
/// the critical `retry_gave_up` alert and tells the studios the run changed.
void retry_give_up(EngineContext& ctx, int64_t run_id, std::string_view provider, const AgentRun& run,
                   std::string_view text, uint32_t tries, std::string_view why);

/// Drops the run's pending retry, if any: `retry_stopped` {why} and a change notice. True
/// when there was one.
bool retry_stop(EngineContext& ctx, int64_t run_id, std::string_view why);
/// Closes a run: its pending retry is dropped (`retry_stopped` "closed"); a Codex or Grok
/// run is ended; a Claude Code program gets the end of its input and ends when it has
/// read everything. Refused `run_gone` or `in_window` when no such run is live (the
/// retry is dropped all the same).
std::expected<void, Refused> run_close(EngineContext& ctx, int64_t run_id);

/// The current time in whole Unix seconds.
int64_t now_secs();

}  // namespace tv
