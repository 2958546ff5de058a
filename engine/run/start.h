// The start of an agent run: the options every run-starting request carries (`Options`),
// the `run` argument of the live-run requests, the checks of the session name and the
// permission mode, and the hand-off to the starter of the chosen agent program (Claude Code
// over its stream-JSON protocol or in a console window of its own, Codex, Grok). The
// starters are slots that their own modules fill; an empty slot refuses as not built yet.
// Also the help-flag cache: whether a Claude Code program's help text names a flag.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/json.h"
#include "engine/run/limits.h"
#include "engine/base/refusal_text.h"

namespace tv {

struct EngineContext;

/// The options of one run start. All absent (and `env` empty) by default.
struct Options {
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> speed;
  std::optional<std::string> permission_mode;  // "", "plan", "manual" or "default"
  std::vector<std::pair<std::string, std::string>> env;  // extra variables, in order
  std::optional<int64_t> account;
  std::optional<std::string> provider;  // "claude", "codex", "grok"; absent means claude
  std::optional<RunLimits> limits;
  /// The helper a run is started for; set by the helpers code, never read from a request.
  std::optional<int64_t> helper;
  bool operator==(const Options&) const = default;
};

/// The `Options` of a request's arguments (their member `options`: an object by member
/// name or an array by position, or null). Anything that cannot be read, a single bad
/// member included, gives the defaults; nothing is refused.
Options run_options_parse(const Json& args);

/// The options as a stored record keeps them (the `options` member of a `retry_wait`
/// event): the object form that `run_options_parse` reads, plus `helper`. The extra
/// environment variables are left out: their values may be secrets, never stored in clear.
Json run_options_stored(const Options& options);
/// Reads that stored form back; absent when it is not an object or a member cannot be read.
std::optional<Options> run_options_from_stored(const Json& value);

/// The member `run` of a request's arguments when it is an integer that fits a signed
/// 64-bit value; 0 (which names no run) otherwise.
int64_t run_id_arg(const Json& args);

/// A starter: (context, folder as given, trimmed session name, session to continue,
/// options) gives the new run's id or its refusal.
using RunStarter = std::function<std::expected<int64_t, RunError>(
    EngineContext& ctx, const std::string& folder, const std::string& name,
    const std::optional<std::string>& resume, const Options& options)>;

/// The starters by name, filled by each agent program at install: the program's name
/// ("claude", "codex", "grok", ...) for its own way of running, and the name with
/// kWindowStarterSuffix for a start in a console window of its own, where it has one.
inline constexpr std::string_view kWindowStarterSuffix = "_window";

/// Fills the named slot (an empty function empties it); gives back what the slot held.
RunStarter run_starter_set(std::string_view name, RunStarter starter);
/// The starter of the named slot; an empty or unknown slot gives a starter that refuses
/// with `not_yet_built` ("starting a <program> session", "... in a window of its own").
RunStarter run_starter_get(std::string_view name);
/// Whether the named slot holds a starter.
bool run_starter_filled(std::string_view name);
/// The slot a start of the program takes: its window slot when the setting
/// `cli.<program>.run` is exactly "window" and the program has a window starter, else the
/// program's own.
std::string run_starter_slot(EngineContext& ctx, std::string_view program);

/// Starts a new session: refuses a name that is blank after trimming (`name_needed`) and a
/// permission mode outside the four, then hands the start to the starter of `provider`
/// (compared exactly; absent is Claude Code) in the slot run_starter_slot chooses. A
/// provider without a starter is refused as not built yet. Gives the new run's id or the
/// starter's refusal unchanged.
std::expected<int64_t, RunError> run_start_by_provider(EngineContext& ctx, const std::string& folder,
                                                        const std::string& name, const Options& options);

/// Whether the help text of the program (`program --help`) names the flag as a word of
/// ASCII letters, digits and hyphens. Answers are kept for the process by program path,
/// file size, modification time and flag, so a replaced program is asked again. Absent
/// when the program could not be run or failed; nothing is kept then.
std::optional<bool> claude_help_has_flag(const std::string& program, std::string_view flag);

/// Whether a token of the text (a longest run of ASCII letters, digits and "-") equals the flag.
bool help_text_names_flag(std::string_view text, std::string_view flag);

}  // namespace tv
