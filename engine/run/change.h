// The change of a live run's model, effort and speed. Each program takes it its own way
// (LiveRun::model_change and speed_change, agents/<program>/change.cpp): Codex with its
// next turn (the model and effort confirmed afterwards from its session file, the speed
// when it reports its service tier); Grok at once with `session/set_config_option` while
// its session is open, else at the next opening; Claude Code through control requests,
// confirmed by asking it for its settings before and after (a change it said yes to but did
// not carry out is undone). The host command (run_change_model, run/live.h) reaches these
// through the run drivers; a change asked while a turn runs is refused busy there and kept
// for the turn's end.
//
// Locks: each field group of a live handle is read or changed under its own lock, one at a
// time; none is held across a request to the program or a database write.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json.h"
#include "engine/link/lines.h"

namespace tv {

class Db;
struct EngineContext;
struct ModelChoice;

/// The text trimmed; none when absent or blank.
std::optional<std::string> change_trimmed(const std::optional<std::string>& value);
/// The settings in force before a change, as change_settings_json gives them: the model of
/// `now`, else the one the run's row records. Refused `storage` when the row cannot be read.
std::expected<Json, Refused> change_settings_before(Db& db, int64_t run_id, const ModelChoice& now);

/// Changes the model and effort of a live run (both trimmed; blank counts as not given).
/// Refusals: `bad_request` ("a model or an effort is named", "<effort> is no effort of
/// Codex"), `busy`, `not_changed` (a model Codex does not list, the program's refusal, a
/// change Claude Code did not carry out) with the settings in force, `storage` (for Claude
/// Code and Grok after the change was recorded in the events), `run_gone`, `in_window`.
std::expected<Json, Refused> run_model_change(EngineContext& ctx, int64_t run_id, const std::optional<std::string>& model,
                                              const std::optional<std::string>& effort);
/// Changes the speed of a live Codex run for its next turn. Refusals: `bad_request` ("only
/// a Codex session is given a speed", "<speed> is no speed of Codex"), `busy`,
/// `not_changed` (a speed the run's model does not offer), `run_gone`, `in_window`.
std::expected<Json, Refused> run_speed_change(EngineContext& ctx, int64_t run_id, const std::string& speed);

/// {"model": model or null, "effort": effort or null}
Json change_settings_json(const std::optional<std::string>& model, const std::optional<std::string>& effort);

/// Puts the two changes among the run drivers of the context's registries.
void run_change_install(EngineContext& ctx);

}  // namespace tv
