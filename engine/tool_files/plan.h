// The plan that keeps CLAUDE.md and AGENTS.md in step when a project switches between
// Claude Code and the programs that read AGENTS.md: both files cut into parts at their
// headings, the shared parts moved to AGENTS.md, CLAUDE.md reduced to an import of it and
// what concerns Claude Code alone, and a section pointing to Claude Code's memory notes.
// Nothing is written here; the plan carries a hash of what it read so that the writer can
// refuse when the files changed meanwhile.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/files.h"

namespace tv {

/// One part of a file.
struct ToolFilePart {
  std::optional<int64_t> id;  // position among CLAUDE.md's parts; none for AGENTS.md
  std::string from;           // "claude" or "agents"
  std::string title;
  int64_t lines = 0;
  std::string text;
  std::string side;  // "claude" or "shared"
  bool twin = false;
  std::string why;
};

struct ToolFilesPlan {
  std::string state;  // none, claude_only, agents_only, shared, same, differ
  std::string claude_path;
  std::string agents_path;
  bool claude_in_dot = false;
  std::optional<std::string> claude_before, agents_before, claude_after, agents_after;
  std::vector<ToolFilePart> parts;
  std::optional<std::string> notes;
  int64_t imports_moved = 0;
  std::string hash;
  bool changes = false;
};

/// The plan for the project; the failure of reading one of the files (CLAUDE.md first).
/// `sides` are the person's choices by part id, `reasons` the model's reasons for keeping
/// parts in CLAUDE.md.
std::expected<ToolFilesPlan, FileProblem> tool_files_sync(const std::string& project, const std::optional<std::string>& memory_folder,
                                                          const std::map<int64_t, std::string>& sides,
                                                          const std::map<int64_t, std::string>& reasons);

/// The plan as the commands show it (compact JSON text, keys in their order).
std::string tool_files_plan_json(const ToolFilesPlan& plan);

/// CR LF made LF, then white space trimmed at both ends.
std::string tool_text_normalise(std::string_view text);

/// The lines of a text, each with its line end, and whether it stands in a fenced block.
std::vector<std::pair<std::string_view, bool>> markdown_lines_fenced(std::string_view text);

/// The level and title of a Markdown heading line; none for another line.
std::optional<std::pair<int, std::string>> markdown_heading_parse(std::string_view line);

/// The (title, text) parts of a text, cut at its top headings (level 2 when the top is 1).
std::vector<std::pair<std::string, std::string>> markdown_parts_split(std::string_view text);

/// True when the word imports AGENTS.md: "@" and a path of ".", ".." ending in AGENTS.md.
bool agents_import_word(std::string_view word);

/// The text ready for a new paragraph: trailing spaces and line ends removed, two line ends
/// added; the empty text when it is blank.
std::string text_paragraph_end(std::string_view text, std::string_view line_end);

/// The path with "/" separators and the home folder shown as "~".
std::string path_home_relative(std::string_view path);

}  // namespace tv
