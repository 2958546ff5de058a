// The pieces of the hook commands: the person's Want read from a request, the JSON forms
// of a Want, a plan and a self-test result, the checks that tell whether the recording
// hooks, the guard hook and the status line in Claude Code's settings are current, and the
// rule that decides whether an install is followed by a self test.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "engine/base/json.h"
#include "engine/hook_setup/plan.h"
#include "engine/hook_setup/selftest.h"
#include "engine/hook_setup/settings.h"

namespace tv {

/// The request's `want`: an object with booleans news and guard (and optionally status),
/// or an array of two or three booleans. The bad-request text otherwise.
std::variant<Want, std::string> want_from_args(const Json& args);

/// {"news", "guard", "status"}
Json want_to_json(const Want& want);
/// {"event", "matcher" (or null), "program", "guard"}
Json hook_entry_json(const HookEntry& entry);
/// {"file", "before" (or null), "after", "entries", "had", "others"}; throws the JSON
/// writer's error when a text cannot be written.
Json hook_plan_json(const HookPlan& plan);
/// {"started", "exit_code" (or null), "millis", "arrived", "error"}
Json hook_test_json(const HookTestResult& result);

/// Whether the found entries of one kind (the recording hooks, or with `guard` the guard
/// hook) are exactly the wanted ones for this program path.
bool hooks_current(const std::vector<HookEntry>& found, const std::string& program, bool guard);
/// Whether a found status line names this program path (either slash, any case).
bool status_line_current(const std::vector<HookEntry>& found, const std::string& program);
/// True when the file holds a status line of the owner's own; the reader's error.
HookResult<bool> status_line_read(const std::string& path);
/// Whether an install that wrote these entries is worth a self test: any entry besides the
/// status line.
bool hooks_need_test(const std::vector<HookEntry>& entries);

}  // namespace tv
