// The texts the studio adds to what an agent program is told when a run starts, word for
// word: the section on handing work to helpers, the pointer to the project's own
// instructions, the sections on the language of replies and on workers, and the
// instructions file of a Claude Code start that gathers them. Also the removal of the
// program's model-service key variables and the run events that record what was added.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/run/helpers.h"
#include "engine/proc/start.h"

namespace tv {

class Db;
struct EngineContext;

/// How the person wants work handed to helpers (setting `helpers.way`).
enum class HelpersWay { mixed, sessions, subagents };

/// "mixed", "sessions" or "subagents".
std::string_view helpers_way_word(HelpersWay way);
/// The way the trimmed text names exactly; absent for anything else.
std::optional<HelpersWay> helpers_way_parse(std::string_view text);

/// The helpers section and the way that was read.
struct HelpersBrief {
  std::string text;  // empty when the program has no subagent tool for its way of running
  HelpersWay way = HelpersWay::mixed;
};

/// What a program running a given way calls its subagent tool, and whether the studio can
/// open separate sessions for it.
struct ToolWording {
  std::optional<std::string> wording;
  bool sessions_possible = false;
};

/// The wording for the program ("claude", "codex", "grok") and its way of running
/// ("stream", "window", "exec" or "server").
ToolWording helper_tool_name(std::string_view program, std::string_view way_of_running);

/// Setting `helpers.most` as a whole number limited to 1..20; 3 when missing or unreadable.
int64_t helpers_most_get(Db& db);

/// The folder where sessions write their briefs for separate sessions: `tollivane-briefs`
/// in this user's scratch folder (mode 0700, owner checked), else in the data folder.
/// Created when missing.
std::string briefs_folder(const std::string& data);

/// The helpers section for a run of the program, run the given way; `helper_id` is set for
/// a run started for a helper, `session_id` when the run continues a session.
HelpersBrief helpers_brief_text(EngineContext& ctx, std::string_view program, std::string_view way_of_running,
                                std::optional<int64_t> helper_id, const std::optional<std::string>& session_id);

/// The pointer to a project's instruction file for a program that does not read it itself.
struct ProjectInstructions {
  std::string text;                 // one paragraph, or empty
  std::vector<std::string> config;  // Codex `-c` entries: empty or one
  std::string file;                 // "AGENTS.md", "CLAUDE.md", ".claude/CLAUDE.md" or empty
};

/// The pointer for the program and the project folder.
ProjectInstructions project_instructions_text(std::string_view program, const std::string& project_folder);

/// The first text, two line breaks and the second; either alone when the other is blank.
std::string text_join_sections(std::string_view first, std::string_view second);

/// The language replies are written in.
struct ReplyLanguage {
  std::string code;     // two letters, such as "fa"
  std::string english;  // "Persian"
  std::string native;   // "فارسی"
  std::string script;   // "the Persian alphabet"
};

/// The section on the language of replies; `comments_in_language` when code comments and
/// commit messages follow it too. Persian gets a block of writing rules of its own.
std::string language_rule_text(const ReplyLanguage& language, bool comments_in_language);

/// The section that asks the agent to register background workers.
std::string_view workers_section_text();

/// Writes the instructions file of a Claude Code start into `<data>/language` and gives
/// its path. The name carries the language, the flags and a hash of `joined`; a file that
/// already holds the content is left untouched. Errors: "cannot make <folder>" or
/// "cannot write <file>", with the system's reason.
Result<std::string> instructions_file_write(const std::string& data, const std::optional<ReplyLanguage>& language,
                                            bool comments_in_language, bool workers, std::string_view joined);

/// FNV-1a (64 bits) of the bytes.
uint64_t fnv1a64(std::string_view bytes);

/// The two model-service key variables of a program: ANTHROPIC_API_KEY and
/// ANTHROPIC_AUTH_TOKEN (claude and any other name), OPENAI_API_KEY and CODEX_API_KEY
/// (codex), XAI_API_KEY and GROK_CODE_XAI_API_KEY (grok).
std::vector<std::string> api_key_variables(std::string_view program);

/// Unless the program is paid with the person's key, keeps the program's key variables
/// away from it: drops them from the variables to set and makes them the inherited ones
/// to remove. Gives the names that held a value (in the start or the user's environment).
std::vector<std::string> api_key_env_clear(EngineContext& ctx, ChildProgram& request, std::string_view program);

// ---- Run events of what was added ----
// Each is written once per run (its uuid holds the run id); a failed write is dropped.

/// `studio_added` {"what":"keys_removed","name":<names joined with ", ">,"variables":[...]}
/// when names were removed; then, when `with_pays`, `pays` {"source":"env_key"|"none",
/// "by":"studio"}.
void run_event_env_keys(EngineContext& ctx, int64_t run_id, std::string_view program,
                        const std::vector<std::string>& removed, bool with_pays);
/// `studio_added` {"what":"helpers_<way>"} when the helpers text was not empty.
void run_event_studio_added(EngineContext& ctx, int64_t run_id, bool helpers_text, HelpersWay way);
/// `studio_added` {"what":"instructions_file","name":<file>} when the file name is not empty.
void run_event_instructions_file(EngineContext& ctx, int64_t run_id, std::string_view file);

}  // namespace tv
