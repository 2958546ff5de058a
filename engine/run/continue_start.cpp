// Continuing a known session as a new run; see continue_start.h.
#include "engine/run/continue_start.h"

#include "engine/db.h"
#include "engine/engine_context.h"

namespace tv {

std::expected<int64_t, RunError> run_start_cmd(EngineContext&, std::string_view, bool, const Options&) {
  return std::unexpected(refused::NotYetBuilt{"continuing a session"});
}

Result<std::optional<SessionFacts>> session_facts_read(Db&, std::string_view) { return std::optional<SessionFacts>(); }

}  // namespace tv
