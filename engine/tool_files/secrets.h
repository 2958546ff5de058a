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

/// The text with every e-mail address replaced by "[email removed]", and the end of each
/// replacement in the new text.
std::pair<std::string, std::vector<size_t>> email_addresses_mask(std::string_view text);

}  // namespace tv
