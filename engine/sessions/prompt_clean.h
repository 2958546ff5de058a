// Cleaning of recorded prompts: the markup the agent programs, the browser extension and
// this system add to a prompt goes, so that the person's own words remain; a slash
// command shows as the person typed it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tv {

/// The whole cleaning: inserted blocks removed, paste and query wrappers dropped, the
/// attached-files list cut off (unless it is all there is), lines tidied.
std::string prompt_text_clean(std::string_view text);

/// The text without the opening and closing tags of that name; what they enclose stays.
std::string tag_blocks_strip(std::string_view text, std::string_view name);

/// The text before this system's attached-files block (trailing white space removed), or
/// the whole text when it has none.
std::string attached_files_strip(std::string_view text);

/// Line ends trimmed, runs of blank lines made one, the whole trimmed.
std::string prompt_lines_tidy(std::string_view text);

/// The trimmed content of the first <name>...</name>; none without both tags.
std::optional<std::string> tag_block_text(std::string_view text, std::string_view name);

/// "/name args" (or "/name") of a slash-command prompt; none when it names no command.
std::optional<std::string> slash_command_text(std::string_view text);

}  // namespace tv
