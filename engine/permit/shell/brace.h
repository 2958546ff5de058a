// Brace expansion as Bash does it, before any other expansion: a word such as a{b,c}d or
// /x/{1..3} becomes several words. The parser hands over each unquoted word with the role of
// every character, since only unquoted, unescaped braces, commas and dots take part, and the
// "$()" marks of command substitutions must be followed to the words they end up in.
// PowerShell and cmd.exe have no brace expansion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tv {

/// The roles of a word's characters: taken literally (quoted, escaped or made by an
/// expansion), unquoted text that may be brace syntax, or a character of the k-th "$()" mark
/// of the word (kBracePlaceholder + k).
inline constexpr uint32_t kBraceLiteral = 0;
inline constexpr uint32_t kBraceActive = 1;
inline constexpr uint32_t kBracePlaceholder = 2;

/// One word with the role of each of its characters (`roles` has the size of `text`).
struct BraceWord {
  std::u32string text;
  std::vector<uint32_t> roles;
};

/// Brace groups nested deeper than this, or more groups in a row in one word, are not
/// followed: the word is then too large to judge.
inline constexpr int kShellBraceDepthLimit = 64;

/// The words Bash's brace expansion makes of the word, in Bash's order: lists {a,b} (nested,
/// with a preamble and a postscript), sequences {1..9}, {a..e}, {01..10..2}, with ${...}, a
/// lone {x} and braces that are not unquoted left as they are. The word alone when it holds no
/// brace expression. None when more than `limit` words would be made or the groups lie
/// deeper than kShellBraceDepthLimit. Empty words are kept; dropping them is the caller's.
std::optional<std::vector<BraceWord>> shell_brace_expand(const BraceWord& word, std::size_t limit);

}  // namespace tv
