// Helper requests as an agent session writes them: the recognition of a `tollivane-helper`
// command line, the file it names, the decoding of that file, the brief file format with
// its refusals, and the description of the request that the person is shown before they
// allow it (with the file's SHA-256, so that a yes covers exactly what was shown).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/base/json.h"

namespace tv {

/// A helper command line: its verb and the words after it, quotes removed.
struct HelperCommand {
  std::string verb;
  std::vector<std::string> args;
  bool operator==(const HelperCommand&) const = default;
};

/// The command of a line that runs the helper command alone; none for any other line,
/// and for one with a variable, a line break, a pipe, a redirection or another command.
std::optional<HelperCommand> helper_command_parse(std::string_view line);

/// The path of a file word: "/tmp/..." inside this system's temporary folder, anything
/// else as the shell would read it in the working folder; none when it cannot be had.
std::optional<std::string> helper_file_path(std::string_view word, std::string_view working_folder);

/// A checked brief file.
struct BriefFile {
  std::string name;
  std::string body;
  std::optional<std::string> cli;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  bool operator==(const BriefFile&) const = default;
};

/// A refusal of a brief or of a file's bytes: a sentence for the agent.
struct BriefProblem {
  std::string text;
  bool operator==(const BriefProblem&) const = default;
};

/// The file's bytes as text: UTF-16 with its byte order mark decoded, a UTF-8 mark
/// dropped, else UTF-8; the problem otherwise.
std::variant<std::string, BriefProblem> helper_file_text(std::string_view bytes);

/// The brief file: a header of `name`, `cli`, `model` and `effort` lines, then the brief.
std::variant<BriefFile, BriefProblem> brief_file_parse(std::string_view text);

/// The description of a shell request that runs the helper command: {verb, file, helper,
/// sha, problem, name, cli, model, effort, chars, brief}, each as far as it applies; none
/// when the request is no helper command. Reads the named file: a plain file only, at most
/// kHelperFileMost bytes (more is the "brief is longer than" problem).
std::optional<Json> helper_request_parse(std::string_view tool, const Json& input, std::string_view working_folder);

/// Whether the SHA-256 text is that of the text as the helper command read it from a file:
/// the text as UTF-8, with a UTF-8 byte order mark, or as UTF-16 (either order) with its mark.
bool helper_text_has_sha(std::string_view text, std::string_view sha);

}  // namespace tv
