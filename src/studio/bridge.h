// The studio's event bridge: what the areas inside the studio emit, and what the engine
// pushes on its link, reaches the page; some pushes wake the duties, show the window or
// relaunch the studio instead.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/base/json.h"
#include "engine/run/registries.h"

namespace tv {

class StudioApp;

/// Sends one event to the page (payload as JSON); dropped when the shell is not there.
void studio_emit(StudioApp& app, std::string_view name, const Json& payload);

/// The studio's EventSink: `accounts-changed` never reaches the page, `sessions-changed`
/// only while the window is shown, every other event as it is.
void studio_event_forward(StudioApp& app, const std::shared_ptr<std::atomic<bool>>& visible, std::string_view name,
                          const Json& payload);

/// The engine link's push handler; `line` is the whole push line.
void engine_push_handle(StudioApp& app, const ChangeSenders& wake, const std::shared_ptr<std::atomic<bool>>& visible,
                        std::string_view name, const Json& line);

/// Sends `run-changed` with the run id as a JSON number.
void run_changed_emit(StudioApp& app, int64_t run);

}  // namespace tv
