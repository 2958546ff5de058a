// Moving a recorded session to a fresh session of a chosen program without asking the old
// one anything: an account of the session is put together from the studio's own record
// (the person's messages word for word, the ends of the last answers, the files changed,
// the open tasks and where the session's own file lies) and becomes the first prompt of
// the new run. The old session is not touched; the two runs are linked by events.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/json.h"
#include "engine/base/refusal_text.h"
#include "engine/run/start.h"

namespace tv {

class Db;
struct EngineContext;
struct SessionFacts;

/// The first prompt of the new session and what went into it.
struct HandoffAccount {
  std::string text;
  uint32_t prompts = 0;        // the person's messages in the record
  uint32_t prompts_given = 0;  // of those, written into the account
  uint32_t answers = 0;        // turn ends written (0 to 3)
  uint32_t files = 0;          // distinct files the session changed
  uint32_t tasks = 0;          // open tasks written
  bool cut = false;            // something was left out or shortened
};

/// Whether a stored message is the person's own words (an agent's context, a heartbeat or
/// a handoff request counts only when it carries kept attachments).
bool person_message_is(std::string_view role, std::string_view text, size_t attachments);

/// The trimmed text cut to `limit` characters (its start, or both ends) with a line that
/// says how much was left out; and whether it was cut.
std::pair<std::string, bool> text_cut(std::string_view text, size_t limit, bool both_ends);

/// Walks a task array: each call gives the next open task as (status with spaces for
/// underscores, trimmed text), or none at the end.
class OpenTasks {
 public:
  explicit OpenTasks(const Json& tasks) : tasks_(tasks) {}
  std::optional<std::pair<std::string, std::string>> open_tasks_next();

 private:
  const Json& tasks_;
  size_t at_ = 0;
};

/// The account of the session for a new session of `new_provider`, ending in the person's
/// new message when one is given. The database's error when the messages cannot be read.
Result<HandoffAccount> handoff_account_build(Db& db, std::string_view session_id, const SessionFacts& facts,
                                             std::string_view new_provider, const std::optional<std::string>& message);

/// Starts a new run of `provider` on the session's project with the account as its first
/// prompt; the new run's id and name, or the refusal.
std::expected<std::pair<int64_t, std::string>, RunError> session_move_cmd(EngineContext& ctx,
                                                                          std::string_view session_id,
                                                                          std::string_view provider,
                                                                          const Options& options,
                                                                          const std::optional<std::string>& message,
                                                                          const std::vector<std::string>& attachments);

}  // namespace tv
