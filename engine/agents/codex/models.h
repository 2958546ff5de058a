// The models the installed Codex offers and the defaults the person gave Codex, read from
// Codex's own files in its home folder (`models_cache.json`, `config.toml`); nothing is
// asked of the program.
#pragma once

#include <string>

#include "engine/base/json.h"

namespace tv {

/// {"models": [{slug, name, efforts, default_effort, speeds: [{id, name, description}]}],
/// "model", "effort", "speed"}: the listed models by priority (stable; no priority last),
/// then the top-level `model`, `model_reasoning_effort` and `service_tier` (as Codex's
/// service tier) of `config.toml`, each null when absent. Never fails.
Json codex_models_read(const std::string& home);
/// The same for Codex's default home; an empty list and three nulls without one.
Json codex_models_list();

}  // namespace tv
