// The task lists ("todos") an agent published during the runs of one agent session, one
// list per prompt, for the interface and for handing a session over to a fresh one.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/json.h"

namespace tv {

class Db;

/// Pairs of (prompt, task list), one per distinct prompt text in the order the prompts first
/// appeared, each with its latest list (null when the event had none). Events whose body is
/// not an object with a non-empty `prompt` are passed over. Empty for an empty native id.
/// Fails with the database's error.
Result<std::vector<std::pair<std::string, Json>>> session_todos_of(Db& db, std::string_view native_id);

/// The lists as a JSON array of [prompt, todos] arrays.
Json session_todos_to_json(const std::vector<std::pair<std::string, Json>>& lists);

}  // namespace tv
