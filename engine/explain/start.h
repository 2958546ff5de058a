// The explanation of a request that waits for the owner, on a thread of its own: the gate
// asks for it when it puts a request to the owner, and the engine lends the explainer at
// start. Without an installed explainer nothing is explained.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/base/json.h"
#include "engine/permit/kinds.h"

namespace tv {

struct EngineContext;
struct PermitScope;
struct RunRegistries;

/// What explains the engine's waiting requests: the data folder of its stores and asks.
class RequestExplainer {
 public:
  explicit RequestExplainer(std::string data_folder) : data_folder_(std::move(data_folder)) {}
  const std::string& data_folder() const { return data_folder_; }

 private:
  std::string data_folder_;
};

/// Installs (or, with null, removes) the engine's explainer.
void request_explainer_install(RunRegistries& runs, std::shared_ptr<RequestExplainer> explainer);

/// Starts the explanation of the request on the thread "explain-<run id>" (counted among the
/// engine's threads); nothing when no explainer is installed or the thread cannot start.
void request_explain_start(EngineContext& ctx, int64_t run_id, const Json& request_id, std::string_view tool,
                           const Json& input, PermitKind kind, const PermitScope& scope);

/// The gate's handle of a run of the engine: its database, the announcement of a change and
/// the explanation of requests put to the owner.
struct RunHandle;
RunHandle run_handle_of(EngineContext& ctx);

}  // namespace tv
