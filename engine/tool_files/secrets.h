// What must not reach a model: the patterns of secrets (private keys, service tokens, web
// tokens, passwords in addresses and assignments, bearer tokens, connection strings) and of
// e-mail addresses, compiled once and shared, with the checks of texts and file names built
// on them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tv {

/// True when one of the seven secret patterns matches the text.
bool secret_patterns_match(std::string_view text);

/// The text with every e-mail address replaced by "[email removed]", and the end of each
/// replacement in the new text.
std::pair<std::string, std::vector<size_t>> email_addresses_mask(std::string_view text);

/// True when the text looks like it holds a secret: a secret pattern matches, or (with the
/// e-mail addresses masked) a run of 32 or more of [A-Za-z0-9+_] is hexadecimal or mixes
/// lower case, upper case and digits.
bool text_looks_secret(std::string_view text);

/// True when a file name looks like a secret or a generated file (.env files, keys and
/// certificates, lock files of package managers, minified scripts, names that speak of
/// secrets, tokens or passwords).
bool path_looks_secret(std::string_view name);

}  // namespace tv
