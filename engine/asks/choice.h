// Which agent program and account answer the background asks of a project: the stored and
// JSON forms of a Choice, the person's saved choice, the pick the system makes and
// remembers from the programs found on this computer, the reset of a project's waiting
// tasks, and the sentence that tells the person why a task waits.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json.h"
#include "engine/run/signin.h"
#include "engine/store/settings.h"

namespace tv {

class Db;

/// {"kind":…,"account":…}
Json choice_to_json(const Choice& choice);
/// "codex:2", "grok" (account 0), "claude:0"; a bare "claude", another case, a space, a
/// second colon or a bad number give none.
std::optional<Choice> choice_parse(std::string_view text);
/// The names of the programs found on this computer, in the order claude, codex, grok.
std::vector<std::string> agent_clis_state(Db& db);
/// The folder of a project of this computer; none for another computer or an unknown id.
std::optional<std::string> project_path_by_id(Db& db, std::string_view computer, int64_t project_id);
/// The person's saved choice for the project; none when absent, unreadable or cleared.
std::optional<Choice> reader_choice_get(Db& db, std::string_view computer, int64_t project_id);
/// The remembered program, else `mail.reader` when found, else the found program with the
/// most sessions of the project, else the first found; remembered for the project. A Wait
/// "no_cli" when nothing is found and nothing remembered.
std::expected<Choice, Wait> reader_choice_pick(Db& db, const std::vector<std::string>& found,
                                               std::string_view computer, int64_t project_id);
/// Clears the waits of the project's background tasks and empties the sign-in cache.
void reader_waits_reset(Db& db, std::string_view computer, int64_t project_id, SigninCache& cache = signin_cache());
/// The sentence for the person: label, the code's sentence, the reason, and ". The work
/// waits; no other account is used."
std::string choice_problem_text(const Wait& wait);

}  // namespace tv
