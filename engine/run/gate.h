// The permission gate: every tool request of a run, whichever program asks, is recorded;
// what its verdict weighs and the run keeps (the project's mode, the notes folder, the
// owner's earlier yes, the session's grants) is gathered; and the verdict (permit/verdict.h)
// is carried out: the request is answered now, put to the owner with an explanation, or
// found not to be a permission question at all.
//
// The drivers call `permission_request_handle` on their reader thread and write the answer
// in their program's own form; the Claude Code loop records the request itself and calls
// `permission_request_judge`. Nothing here holds a lock across a step: each database
// statement takes the database lock for itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/base/json.h"
#include "engine/permit/kinds.h"
#include "engine/permit/verdict.h"

namespace tv {

class Db;
struct EngineContext;
struct RunRegistries;

/// What the gate works with: the engine's database and the announcement that a run changed.
struct RunHandle {
  Db& db;
  std::function<void(int64_t)> run_changed;
  /// Starts the explanation of a request put to the owner (run id, request id, tool, input,
  /// kind, scope); none: the request waits unexplained.
  std::function<void(int64_t, const Json&, std::string_view, const Json&, PermitKind, const PermitScope&)> explain;
};

/// What explains the requests put to the owner. The engine installs one at start
/// (`request_explainer_install`); without one a request waits unexplained.
class RequestExplainer {
 public:
  virtual ~RequestExplainer() = default;
  /// Starts the explanation of the request; nothing is waited for.
  virtual void explain_start(EngineContext& ctx, int64_t run_id, const Json& request_id, std::string_view tool,
                             const Json& input, PermitKind kind, const PermitScope& scope) = 0;
};

/// Installs (or, with null, removes) the engine's explainer in its run registries.
void request_explainer_install(RunRegistries& runs, std::shared_ptr<RequestExplainer> explainer);

/// The gate's handle of a run of the engine: its database, the announcement of a change and
/// the explanation (by the installed explainer) of requests put to the owner.
RunHandle run_handle_of(EngineContext& ctx);

/// The gate's outcome. `ask` is the request's description (PermitAsk) for every decision but
/// `not_permission`; `answer` is set only for `answer_now`.
struct GateDecision {
  enum class Kind : uint8_t { answer_now, ask_owner, not_permission };
  Kind kind = Kind::not_permission;
  Json answer;
  Json ask;
};

/// Records the request as the run event `ask` (a failed write is dropped), then judges it.
GateDecision permission_request_handle(RunHandle& run, int64_t run_id, const PermitScope& scope,
                                       const Json& request, bool stop_after_step);

/// The judgement alone, for a driver that records the request itself.
GateDecision permission_request_judge(RunHandle& run, int64_t run_id, const PermitScope& scope,
                                      const Json& request, bool stop_after_step);

/// Sets the run `waiting_input`, writes `ask_about` with the description and announces the
/// change; failures are dropped.
void run_mark_waiting_input(RunHandle& run, int64_t run_id, const Json& ask);

/// Writes `auto_answer`: the description followed by `response`, the answer given.
void run_event_auto_answer(RunHandle& run, int64_t run_id, const Json& ask, const Json& answer);

/// Claude Code's notes folder of the project when the session may read it, with the word
/// that opens it ("shared_file": the notes section of the project's AGENTS.md names it;
/// "moved": the session was handed on from another program); none otherwise.
std::optional<std::pair<std::string, std::string>> claude_notes_folder_open(Db& db, int64_t run_id,
                                                                           std::string_view project);

/// Starts the explanation of a waiting request for the owner on its own thread, named
/// "explain-" and the run id; nothing is waited for. A thread that cannot start leaves the
/// request unexplained.
void permit_explain_start(RunHandle& run, int64_t run_id, const Json& request_id, std::string_view tool,
                          const Json& input, PermitKind kind, const PermitScope& scope);

}  // namespace tv
