// The person's choice of how agents hand work to helpers (`helpers.way`, `helpers.most`,
// `helpers.nested`) together with what each kind of agent run can offer, as the studio's
// helpers settings show it.
#pragma once

#include "engine/base/json.h"

namespace tv {

class Db;

/// {way, most, most_can, nested, can{claude, claude_window, codex, codex_exec, grok}}; every
/// setting that is missing or unreadable reads as its default. Never fails.
Json helpers_choice_get(Db& db);

}  // namespace tv
