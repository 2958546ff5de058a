// PowerShell commands as the looks see them: an expression of values and operators, or a
// call of a cmdlet by name. The cmdlets and aliases that only look are known with the
// parameters each may be given; the Unix-style names PowerShell users type go to the looks
// of known programs; every other name does not only look.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "engine/permit/looks/words.h"

namespace tv {

/// The look of one PowerShell simple command after redirections were dealt with: loop and
/// assignment forms record what they set, the rest goes to look_powershell_command.
LookOutcome look_powershell_simple(LookContext& looks, std::vector<ShellWord> words, const ShellCommand& command,
                                   bool starts_pipeline, LookEffects& effects);

/// Tells an expression from a command call and looks at either.
LookOutcome look_powershell_command(LookContext& looks, std::span<const ShellWord> words, bool piped,
                                    bool call_operator, bool starts_pipeline, LookEffects& effects);

/// The look of cmdlet `name` (bare, lower case) with its other words.
LookOutcome look_powershell_cmdlet(LookContext& looks, std::string_view name, std::span<const LookWord> args,
                                   bool piped, bool starts_pipeline, LookEffects& effects);

/// The options (lower-cased name, values) in order and the positional words; an objection
/// for an option that is not known, one written with its value behind a colon, or a value
/// option with nothing behind it.
std::expected<ParsedOptions, LookObjection> powershell_params_parse(std::span<const LookWord> words,
                                                                    std::span<const std::string_view> switches,
                                                                    std::span<const std::string_view> value_options);

}  // namespace tv
