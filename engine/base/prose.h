// Clean-ups that model-written and document texts pass through before they are stored,
// shown or published: en and em dashes rewritten as the person writes (ranges in words,
// other dashes as commas), Persian and Arabic brought to one written form, and the checks
// that a model answered in the language it was asked for.
#pragma once

#include <string>
#include <string_view>

namespace tv {

/// Digit ranges with a dash become "A to B", every other dash with the white space around
/// it ", ", and a comma doubled that way one comma. No line, hyphen or CJK rules.
std::string text_drop_dashes(std::string_view text);

/// Line by line: a leading dash bullet becomes "-", ranges "to" (or "〜" in a line with CJK
/// characters), a joining en dash a hyphen, other dashes a comma fitting the script around
/// them, or nothing next to brackets and closing punctuation. A text without en or em dash
/// comes back unchanged.
std::string text_replace_dashes(std::string_view text);

/// Arabic presentation forms made base letters; Arabic kaf and yeh (and alef maksura) made
/// the Persian letters, ae made heh.
std::string persian_normalize_forms(std::string_view text);

/// At least one kana and kana at least a fifth of the letters.
bool text_looks_japanese(std::string_view text);

/// More Arabic-script letters than other letters.
bool text_mostly_arabic_script(std::string_view text);

/// Whether the text is written in the language of the code: "fa", "ar" and "ur" by the
/// Arabic script, "ja" by its kana; false for every other code.
bool text_looks_in_language(std::string_view code, std::string_view text);

}  // namespace tv
