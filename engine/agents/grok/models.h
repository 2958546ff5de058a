// The models Grok offers, read from the `models_cache.json` Grok keeps in its data folder
// (nothing is asked of the program), and the one list of a provider's models that the
// choosers of a model use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json.h"

namespace tv {

/// {"models": [{slug, name, efforts, default_effort}], "model": null, "effort": null}: the
/// models of the folder's cache that are not hidden, highest family first, each build
/// right after its plain id. Never fails: no or a broken file gives no models.
Json grok_models_read(const std::string& folder);
/// The same for Grok's data folder; no models when it cannot be found.
Json grok_models_list();
/// The id before its first "-build"; the whole id without one.
std::string_view grok_model_base_id(std::string_view id);
/// The model entries of the provider ("codex", else Grok's): those of the account folder
/// when it lists any, else those of the program's default folder.
Json agent_models_list(std::string_view provider, const std::optional<std::string>& account_folder);

}  // namespace tv
