// Argument words and outside paths; see arg_words.h.
#include "engine/permit/shell/arg_words.h"

#include "engine/base/unicode.h"
#include "engine/permit/shell/expand.h"
#include "engine/permit/shell/inside.h"
#include "engine/permit/shell/path_forms.h"
#include "engine/permit/shell/path_words.h"
#include "engine/permit/shell/unsure_words.h"
#include "engine/permit/shell/words.h"

namespace tv {
namespace {

bool letter_or_question(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '?'; }

bool all_letters_or_question(std::string_view s) {
  for (char c : s) {
    if (!letter_or_question(c)) return false;
  }
  return true;
}

bool holds_white_space(std::string_view text) { return text_has_whitespace(text); }

// A word the option-or-operand walks look at: no redirect target, and quoted or no option.
bool operand_word(const ShellWord& w, bool slash_options) {
  return !w.redirect_target && (w.quoted || !shell_word_is_option(w.text, slash_options));
}

// The first piece of shell_text_paths (with variables) of the expansion whose own expansion
// does not stay inside; it is noted.
bool any_piece_outside(ShellCheck& check, const std::string& expanded) {
  for (const std::string& piece : shell_text_paths(expanded, true)) {
    const std::string again = shell_word_expand(check, piece);
    if (!shell_path_stays_inside(check, again)) {
      shell_path_note_outside(check, again);
      return true;
    }
  }
  return false;
}

}  // namespace

bool shell_word_is_option(std::string_view text, bool slash_options) {
  if (text.size() >= 2 && text[0] == '-') return true;
  if (!slash_options) return false;
  if (text.size() >= 3 && text.starts_with("//") && all_letters_or_question(text.substr(2))) return true;
  return text.size() >= 2 && text.size() <= 4 && text[0] == '/' &&
         all_letters_or_question(text.substr(1));
}

bool shell_words_any_operand(std::span<const ShellWord> words, bool slash_options) {
  for (const ShellWord& w : words) {
    if (!w.quoted && w.text == "-") continue;
    if (w.quoted || !shell_word_is_option(w.text, slash_options)) return true;
  }
  return false;
}

std::vector<ShellWord> shell_words_inner_command(std::span<const ShellWord> words, std::string_view wrapper_name) {
  std::size_t k = 0;
  while (k < words.size()) {
    const std::string& t = words[k].text;
    const bool digits = !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
    if (shell_word_is_option(t, false) || t.find('=') != std::string::npos || t.empty() || digits) {
      ++k;
      continue;
    }
    break;
  }
  std::vector<ShellWord> inner(words.begin() + static_cast<std::ptrdiff_t>(k), words.end());
  if (wrapper_name == "xargs") {
    for (ShellWord& w : inner) w.here_string = false;
  }
  return inner;
}

std::optional<ShellWord> shell_words_first_operand_from(std::span<const ShellWord> words, std::size_t n) {
  for (std::size_t k = n; k < words.size(); ++k) {
    if (words[k].text.empty() || !words[k].text.starts_with('-')) return words[k];
  }
  return std::nullopt;
}

std::vector<std::string> shell_words_join_quoted(std::span<const ShellWord> words, bool powershell) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const ShellWord& w : words) {
    if (!w.quoted || !holds_white_space(w.text)) {
      out.push_back(w.text);
    } else if (powershell) {
      std::string q = "'";
      for (char c : w.text) {
        q.push_back(c);
        if (c == '\'') q.push_back('\'');
      }
      q.push_back('\'');
      out.push_back(std::move(q));
    } else {
      out.push_back("\"" + w.text + "\"");
    }
  }
  return out;
}

bool shell_word_path_outside(ShellCheck& check, std::string_view text) {
  const std::string expanded = shell_word_expand(check, text);
  if (expanded.find('$') != std::string::npos) return false;
  if (!shell_word_looks_like_location(expanded) && !shell_word_looks_like_path(expanded)) return false;
  if (shell_path_stays_inside(check, expanded)) return false;
  shell_path_note_outside(check, expanded);
  return true;
}

bool shell_words_any_operand_outside(std::span<const ShellWord> words, bool slash_options, ShellCheck& check,
                                     const ShellWord* extra) {
  for (const ShellWord& w : words) {
    if (operand_word(w, slash_options) && shell_word_path_outside(check, w.text)) return true;
  }
  return extra && shell_word_path_outside(check, extra->text);
}

bool shell_words_any_path_outside(ShellCheck& check, std::span<const ShellWord> words) {
  for (const ShellWord& w : words) {
    const std::string expanded = shell_word_expand(check, shell_cut_trailing_commas(w.text));
    if (w.joined || shell_word_mentions_unknown_variable(check, w.text) ||
        shell_word_uses_unknown_variable(check, expanded)) {
      return true;
    }
    if (shell_word_looks_like_path(expanded) && !shell_path_word_inside(check, expanded)) return true;
  }
  return false;
}

bool shell_words_any_location_outside(ShellCheck& check, std::span<const ShellWord> words) {
  for (const ShellWord& w : words) {
    if (!shell_word_looks_like_location(w.text) || w.text.starts_with("\\\\")) continue;
    const std::string expanded = shell_word_expand(check, w.text);
    if (!shell_path_stays_inside(check, expanded)) {
      shell_path_note_outside(check, expanded);
      return true;
    }
  }
  return false;
}

bool shell_words_any_outside(std::span<const std::string> texts, bool mode, ShellCheck& check) {
  for (const std::string& t : texts) {
    const std::string expanded = shell_word_expand(check, t);
    if (mode) {
      if (!shell_path_word_inside(check, expanded)) return true;
    } else if (!shell_path_stays_inside(check, expanded)) {
      shell_path_note_outside(check, expanded);
      return true;
    }
  }
  return false;
}

bool shell_words_any_expanded_outside(ShellCheck& check, std::span<const std::string> texts) {
  return shell_words_any_outside(texts, false, check);
}

bool shell_paths_any_outside(ShellCheck& check, std::span<const std::string> texts) {
  for (const std::string& t : texts) {
    if (!shell_path_stays_inside(check, t)) {
      shell_path_note_outside(check, t);
      return true;
    }
  }
  return false;
}

bool shell_words_any_herestring_path_outside(ShellCheck& check, std::span<const ShellWord> words) {
  for (const ShellWord& w : words) {
    if (!w.here_string) continue;
    const std::string expanded = shell_word_expand(check, w.text);
    if (shell_word_uses_unknown_variable(check, expanded)) return true;
    if (shell_word_looks_like_path(expanded) && !shell_path_stays_inside(check, expanded)) {
      shell_path_note_outside(check, expanded);
      return true;
    }
    if (any_piece_outside(check, expanded)) return true;
  }
  return false;
}

bool shell_words_any_embedded_path_outside(ShellCheck& check, std::span<const ShellWord> words) {
  for (const ShellWord& w : words) {
    if (shell_word_is_unknown_variable(check, w.text)) return true;
    if (any_piece_outside(check, shell_word_expand(check, w.text))) return true;
  }
  return false;
}

bool shell_words_any_listed_folder(std::span<const ShellWord> words, bool slash_options, const ShellCheck& check) {
  for (const ShellWord& w : words) {
    if (operand_word(w, slash_options) && shell_path_is_listed_folder(check, shell_word_expand(check, w.text))) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> shell_words_find_outside_path(const ShellCheck& check, std::span<const std::string> texts) {
  for (const std::string& t : texts) {
    if (shell_word_looks_like_location(t) || (shell_word_looks_like_path(t) && !shell_path_stays_inside(check, t))) {
      return t;
    }
  }
  return std::nullopt;
}

}  // namespace tv
