// Where a word of a looked-at program leads and whether what is read there is a secret:
// one path per possible current folder and per brace alternative, places that are no file
// of a disk refused, patterns expanded and each match judged.
#pragma once

#include <string_view>

#include "engine/permit/looks/secrets.h"
#include "engine/permit/looks/words.h"

namespace tv {

/// True when the text, with `\` as `/`, is longer than one character and begins with "//".
bool path_is_other_machine(std::string_view text);

/// True for "*", "?", "[", "]", and unless `braces_plain` for "{" and "}".
bool text_has_pattern(std::string_view text, bool braces_plain);

/// An objection when reading what the word names, in `mode`, is not known to be harmless.
LookOutcome look_read_path(LookContext& looks, const LookWord& word, ReadMode mode);

}  // namespace tv
