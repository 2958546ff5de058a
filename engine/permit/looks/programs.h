// The looks of the programs the looks know: readers judged by their options and the files
// they read, search and text tools with the little programs they run, git inside the
// project, and the change-folder commands that move later commands.
#pragma once

#include <span>
#include <string_view>

#include "engine/permit/looks/words.h"

namespace tv {

/// The outcome for program `name` with the words behind it; an unknown program objects.
LookOutcome look_known_program(LookContext& looks, std::string_view name, std::span<const LookWord> words,
                               LookEffects& effects);

/// True when a sed script only prints, deletes in its output, substitutes or quits.
bool sed_script_only_reads(std::string_view script);

/// True when an awk program holds nothing that writes, reads other input or runs.
bool awk_program_only_reads(std::string_view program);

/// Records where "cd", "pushd" and "chdir" move the commands after them.
LookOutcome look_change_folder(LookContext& looks, std::span<const LookWord> words, LookEffects& effects);

/// Empty when git runs inside the project with a subcommand that only looks.
LookOutcome look_git(LookContext& looks, std::span<const LookWord> words);

}  // namespace tv
