// Handing a live session's work on to a fresh session that the old one briefs itself: the
// `handoff` command asks the session for a written handoff, and when that turn ends the
// driver calls handoff_to_new_session, which starts the successor with the handoff as its
// first prompt and links the two runs by events. Every failure is a `handoff_failed` event
// on the old run. Runs on the old run's reader thread; the table of pending handoffs is
// locked only to put, take or remove an entry, never across other work.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json.h"
#include "engine/run/live.h"
#include "engine/run/start.h"

namespace tv {

struct EngineContext;

/// Reads a `HandTo` from an object ({provider, model, effort}) or an array of at most three
/// texts; null gives none. A member of another type, a key given twice or a longer array
/// is an error naming "struct HandTo".
std::expected<std::optional<HandTo>, std::string> hand_to_read(const Json& value);

/// The prompt that asks the session to write its handoff, in the reply language named
/// in English ("English" when none is set).
std::string handoff_request_text(std::string_view language_english);

/// The successor's name: the given name when it is neither the old name nor its base,
/// else the old name with its next number (a long base is cut with an ellipsis).
std::string handoff_name_make(std::string_view old_name, const std::optional<std::string>& given, bool persian);

/// A written handoff split into the name of its first line (when it is a usable name
/// line) and its body.
struct WrittenHandoff {
  std::optional<std::string> name;
  std::string body;
};
WrittenHandoff handoff_text_read(std::string_view text);

/// The options of the successor: unchanged without an entry; for another program, only
/// the entry's model and effort with the limits and the environment lacking the program
/// home variables; otherwise the old options with the entry's model and effort.
Options handoff_options(const Options& old, const std::optional<HandTo>& to);

/// The successor's first prompt: the header of the studio language naming the old run,
/// a separator line and the body.
std::string handoff_first_prompt(std::string_view studio_language, std::string_view old_name, std::string_view body);

/// After the handoff request turn of the run ended: starts the successor in `cwd` with the
/// written handoff, or records `handoff_failed` with the reason. Holds no registry lock.
void handoff_to_new_session(EngineContext& ctx, int64_t run_id, const std::string& cwd, const Options& options,
                            const std::string& native_id, bool succeeded, std::string_view text);

/// The `handoff` command: keeps (or drops) where the handoff goes and sends the request as
/// the run's next turn unless one was sent already. Refused `busy` while a turn runs,
/// `not_yet_built` for an unknown program, as live_run_get refuses a run not live.
std::expected<void, Refused> handoff_cmd(EngineContext& ctx, int64_t run_id, const Json& to);

}  // namespace tv
