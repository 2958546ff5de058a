// The probe switches: environment variables that run the studio and the engine with
// stand-ins for the person's environment (secrets in memory, the engine kept to this
// computer, a stand-in agent program).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/core/context.h"

namespace tv {

/// The variable's value; absent when unset or not valid text.
std::optional<std::string> env_text(const char* name);

/// TOLLIVANE_PROBE is set (also empty).
bool probe_mode_on();

/// TOLLIVANE_PROBE_CLI when both it and TOLLIVANE_PROBE are set.
std::optional<std::string> probe_cli();

/// Secrets kept in memory only, gone when the process ends.
std::shared_ptr<SecretStore> memory_secrets();

/// The hook program beside this program (`tollivane-hook` in its folder); empty when the
/// program's path is empty or has no folder.
std::string hook_program_beside(const std::string& program);

}  // namespace tv
