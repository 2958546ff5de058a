// The permission check of helper commands: the engine repeats the gate's decision for the
// exact command and, where the person's yes was needed, finds that yes among the calling
// run's events, uses it up (one yes opens one helper or carries one message, in the whole
// session) and makes sure the file is what the person was shown.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json.h"
#include "engine/run/store.h"

namespace tv {

class Db;
struct HelperContext;

/// The key two paths of a helper file are compared by: the last part of the trimmed path
/// (back slashes read as slashes), lower-cased.
std::string helper_file_key(std::string_view path);

/// The run's last 600 events, oldest first.
Result<std::vector<RunEvent>> run_events_last(Db& db, int64_t run_id);

/// The body of the first `ask_about` event of the list whose `request_id` equals the value.
std::optional<Json> ask_about_find(const std::vector<RunEvent>& events, const Json& request_id);

/// What the check of a helper command is given.
struct HelperPermitAsk {
  std::string verb;  // "open", "tell" or "paint"
  std::string file;  // the path as the command named it
  std::string text;  // the file's text as the engine received it
  std::string sha;   // the SHA-256 sent with it; may be empty
};

/// Allowed with the request id of the person's yes (empty when none was needed), or the
/// refusal for the agent. `pause` is called between the reads of the events (150 ms).
std::expected<std::string, std::string> helper_permission_check(Db& db, const HelperContext& caller,
                                                                const HelperPermitAsk& ask,
                                                                const std::function<void()>& pause = {});

}  // namespace tv
