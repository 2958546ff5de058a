// The modes the entry hands the process to.
#pragma once

#include <string>
#include <vector>

#include "engine/modes/command_line.h"

namespace tv {

int run_convert_mode(const std::vector<std::string>& args);
int run_render_mode(const std::vector<std::string>& args);
/// Waits for the processes named after --restart-after (at most 60 s); returns at once without it.
void wait_for_pids(const std::vector<std::string>& args);
int run_engine_mode(const EngineOptions& options);
int run_agent_mode(const AgentWindowOptions& options);
/// The studio (src/studio/start.h) with the program's arguments.
int run_studio(const std::vector<std::string>& args);

}  // namespace tv
