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
#include "engine/run/gate.h"

namespace tv {

struct EngineContext;

/// The engine's explainer: it explains with the stores and asks of its data folder.
class EngineExplainer final : public RequestExplainer {
 public:
  explicit EngineExplainer(std::string data_folder) : data_folder_(std::move(data_folder)) {}
  const std::string& data_folder() const { return data_folder_; }

  /// Starts the explanation on the thread "explain-<run id>" (counted among the engine's
  /// threads); nothing when the thread cannot start.
  void explain_start(EngineContext& ctx, int64_t run_id, const Json& request_id, std::string_view tool,
                     const Json& input, PermitKind kind, const PermitScope& scope) override;

 private:
  std::string data_folder_;
};

}  // namespace tv
