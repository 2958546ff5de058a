// The sessions that wait for the owner: a question or a permission request open in a
// session whose file changed in the last two weeks, outside hidden projects, archived and
// automated sessions. The interface's attention list and the voice assistant read it.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/base/error.h"
#include "engine/sessions/records.h"

namespace tv {

/// The waiting sessions at now_ms, permission waits first, newest session file first within
/// each group; each with the first prompt cut to 400 characters, the last prompt and text
/// empty and `wrote` the number of distinct files it wrote. Fails with the database's error.
Result<std::vector<Session>> attention_sessions_list(Db& db, int64_t now_ms);

}  // namespace tv
