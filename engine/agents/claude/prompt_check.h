// Whether Claude Code took a prompt that was written to it: the program keeps every prompt
// it takes in its session file (`projects/<folder>/<session id>.jsonl` under its
// configuration folder), and a prompt written while a turn runs is put in the program's own
// queue, which it records as "queue-operation" lines. The reader thread looks there for
// prompts whose echo it did not see.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tv {

struct SentPrompt;

/// The session files of a session: each `projects/<folder>/<session>.jsonl` under the
/// configuration folder that is a regular file. Empty when either is blank.
std::vector<std::string> claude_session_files(const std::string& config, const std::string& session);
/// Their lengths now, by path.
std::map<std::string, int64_t> claude_session_file_lengths(const std::string& config, const std::string& session);

/// What the session files tell of a prompt.
struct PromptLook {
  bool found = false;  // the prompt's id stands in a session file
  int64_t count = 0;   // queue records made since the prompt was written
};

/// Looks for the prompt in the session files of `session` (the run's session id now):
/// its id anywhere in the last 16 MiB of each file, and the program's queue records made
/// since it was written (counted only while the session is the one it was written to).
PromptLook claude_prompt_look(const std::optional<std::string>& config, const std::string& session,
                              const SentPrompt& prompt);

}  // namespace tv
