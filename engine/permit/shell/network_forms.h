// Network, upload and container forms: the word tests by which the classifier tells that a
// web client sends a file, that a copy reaches another host, whether every address of a
// command is this machine, and which host folder a container mounts. Text only: no name is
// resolved and nothing is contacted.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/permit/shell/check.h"
#include "engine/permit/shell/parser.h"

namespace tv {

/// Some word, with the word behind it, uploads: -T, --upload-file, --post-file and
/// --body-file always; -F, -d, --form and the --data forms when the next word holds "@".
bool shell_words_upload_option(std::span<const ShellWord> words);

/// Some word holds "@" or "::" (user@host:path, rsync's host::module).
bool shell_words_any_remote_host(std::span<const ShellWord> words);

/// The expanded, lower-cased words that hold "://", or, unless `urls_only`, both "@" and ":"
/// or "::" (an rsync daemon's host::module).
std::vector<std::string> shell_words_urls(std::span<const ShellWord> words, const ShellCheck& check, bool urls_only);

/// Every text is an address of this machine (localhost, 127.0.0.1, [::1], 0.0.0.0, with an
/// optional port); true for an empty list, false for a text without "://".
bool urls_all_local(std::span<const std::string> texts);

/// The position of the first "=@" (curl's form field that sends a file).
std::optional<std::size_t> text_find_eq_at(std::string_view text);

/// Some text is "create", "exec" or "run".
bool container_subcommand_runs(std::span<const std::string> texts);

/// The byte position of the first ":" that separates a host folder from the container's,
/// passing over a drive letter's colon (C:/data:/app gives 7, /:/host gives 1).
std::optional<std::size_t> text_host_colon(std::string_view text);

/// The value of the first "source=" or "src=" piece of a comma-separated mount description.
std::optional<std::string> mount_spec_source(std::string_view text);

/// The host folder of a container volume or mount value.
std::string container_host_folder(std::string_view word);

}  // namespace tv
