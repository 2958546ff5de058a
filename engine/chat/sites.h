// The chat sites of the person's sites as the chat service last listed them, kept for the
// whole process: the chat duty loop sleeps while there is none, and alerts and commands
// name a site without asking the service again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/base/json.h"

namespace tv {

/// Keeps the sites of the service's list (objects with a text `id`; `name` or empty),
/// replacing what was known. The first non-empty list after none wakes the duty loop.
void chat_sites_remember(const Json& sites);
/// The name of a known site; none when the last list did not hold it.
std::optional<std::string> chat_site_name(const std::string& id);
/// Whether the last list held any site.
bool chat_sites_known();
/// The wake count the duty loop compares after a pause.
uint64_t chat_sites_wakes();
/// Waits up to `limit`, or until the count differs from `seen`; true when woken.
bool chat_sites_pause(uint64_t seen, std::chrono::milliseconds limit);

}  // namespace tv
