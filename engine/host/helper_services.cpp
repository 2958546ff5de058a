// The helper services of the engine host.
#include "engine/host/helper_services.h"

#include "engine/helper_sessions/caller.h"
#include "engine/helper_sessions/open.h"
#include "engine/core/context.h"
#include "engine/host/helper_cmds.h"
#include "engine/run/env.h"

namespace tv {

void helper_services_fill(HelperServices& services, const std::shared_ptr<EngineContext>& ctx) {
  services.ticket_of_run = [](int64_t run) -> std::optional<std::string> { return run_ticket_make(run); };
  // The host's setup lives inside the context's listener: a weak hold keeps them apart.
  services.info_for_run = [weak = std::weak_ptr<EngineContext>(ctx)](
                              Db&, int64_t run) -> std::expected<std::shared_ptr<const HelperContext>, std::string> {
    auto context = weak.lock();
    if (!context) return std::unexpected(std::string(kHelperUnknownSession));
    auto caller = helper_info_for_run(*context, run);
    if (!caller) return std::unexpected(caller.error());
    return std::make_shared<const HelperContext>(std::move(*caller));
  };
  services.command_do = [](const Json& command, EngineContext& context, const HelperContext& caller) {
    return helper_request_handle(context, command, caller);
  };
}

}  // namespace tv
