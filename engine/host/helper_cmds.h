// The engine's side of the hook program's helper verbs: an agent session the studio runs
// sends one command (`paint`, or `open`, `list`, `result`, `tell` for its helper sessions)
// as the hello of a connection with role "helper". The command names its run and the
// run's ticket; only a session the studio runs now gets anything done.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/base/json.h"

namespace tv {

struct EngineContext;
class Db;
/// What the helper logic knows of a run (defined by the run-control area).
struct HelperContext;
/// A checked picture brief (defined by the pictures area).
struct PictureBrief;

/// The one answer of a helper command: whether it was carried out, and words for the agent.
struct HelperAnswer {
  bool ok = false;
  std::string say;
  bool operator==(const HelperAnswer&) const = default;
};

/// Words for the agent: carried out (has_value) or refused (error).
using HelperWords = std::expected<std::string, std::string>;

/// The services of other areas that the helper verbs use. An unset service refuses.
struct HelperServices {
  /// The ticket that belongs to a run; none when it has none.
  std::function<std::optional<std::string>(int64_t run)> ticket_of_run;
  /// The run's helper context, or refusing words.
  std::function<std::expected<std::shared_ptr<const HelperContext>, std::string>(Db& db, int64_t run)> info_for_run;
  /// Carries out one helper verb.
  std::function<HelperWords(const Json& command, EngineContext& ctx, const HelperContext& info)> command_do;
  /// The picture brief of a paint command, or refusing words.
  std::function<std::expected<std::shared_ptr<const PictureBrief>, std::string>(EngineContext& ctx, int64_t run,
                                                                                const Json& command)>
      brief_read;
  /// Paints the brief.
  std::function<HelperWords(EngineContext& ctx, const PictureBrief& brief, const std::string& text)> paint;
};

inline constexpr std::string_view kHelperUnknownSession =
    "The studio does not know this session: the command is for a session that Tollivane runs now. Use your own "
    "tool for a subagent, or do the work yourself.";
inline constexpr std::string_view kPaintUnknownSession = "The studio does not know this running session.";

/// Serves every verb but "paint".
HelperAnswer helper_command_serve(const Json& command, EngineContext& ctx, const HelperServices& services);
/// Serves "paint".
HelperAnswer helper_paint_serve(const Json& command, EngineContext& ctx, const HelperServices& services);
/// Chooses by `verb` and serves the command.
HelperAnswer helper_verb_serve(const Json& command, EngineContext& ctx, const HelperServices& services);
/// {"ok":…,"say":…}
Json helper_answer_json(const HelperAnswer& answer);

/// True when `run` is an integer above 0, `ticket` a text, and the ticket equal (compared
/// in constant time) to the run's own ticket.
bool helper_session_check(const Json& command, const HelperServices& services);

}  // namespace tv
