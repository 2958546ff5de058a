// Option forms of git, find, deletions and package managers; see option_forms.h.
#include "engine/permit/shell/option_forms.h"

#include <array>

#include "engine/base/unicode.h"

namespace tv {
namespace option_forms {

template <std::size_t N>
bool any_text_in(std::span<const std::string> texts, const std::array<std::string_view, N>& list) {
  for (const std::string& t : texts) {
    for (std::string_view x : list) {
      if (t == x) return true;
    }
  }
  return false;
}

// "-" followed only by ASCII letters, one of them "r" (exactly as written).
bool dash_letters_with_r(std::string_view text) {
  if (text.size() < 2 || text.front() != '-') return false;
  bool r = false;
  for (char c : text.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    r = r || c == 'r';
  }
  return r;
}

// A PowerShell abbreviation of -Recurse, as lower-cased text.
bool recurse_prefix(std::string_view text) {
  return text.size() >= 2 && text.size() <= 8 && std::string_view("-recurse").starts_with(text);
}

// The text behind the first text of `options`.
template <std::size_t N>
std::optional<std::string> value_after(std::span<const std::string> texts, const std::array<std::string_view, N>& options) {
  for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
    for (std::string_view o : options) {
      if (texts[i] == o) return texts[i + 1];
    }
  }
  return std::nullopt;
}

}  // namespace option_forms

bool shell_word_is_recursive_option(std::string_view text) {
  return option_forms::dash_letters_with_r(text) || text == "--recursive" || option_forms::recurse_prefix(text) ||
         text == "/s";
}

bool shell_words_any_recursive_option(std::span<const std::string> texts, std::optional<std::string_view> extra) {
  for (const std::string& t : texts) {
    if (shell_word_is_recursive_option(t)) return true;
  }
  return extra && shell_word_is_recursive_option(*extra);
}

bool shell_words_recursive_option(std::span<const std::string> texts, bool powershell, bool slash_options) {
  for (const std::string& t : texts) {
    if (powershell) {
      if (option_forms::recurse_prefix(t)) return true;
      continue;
    }
    if (option_forms::dash_letters_with_r(t) || t == "--recursive" || (slash_options && t == "/s")) return true;
  }
  return false;
}

bool shell_words_any_r_option(std::span<const std::string> texts) {
  for (const std::string& t : texts) {
    if (t == "--recursive") return true;
    if (t.starts_with('-') && !t.starts_with("--") && ascii_lower(t).find('r') != std::string::npos) return true;
  }
  return false;
}

bool shell_words_any_d_option(std::span<const std::string> texts) {
  for (const std::string& t : texts) {
    if (t.starts_with('-') && t.find('d') != std::string::npos) return true;
  }
  return false;
}

bool find_filter_option(std::span<const std::string> texts) {
  static constexpr std::array<std::string_view, 12> kFilters = {"-name",  "-path",  "-type",  "-mmin",
                                                                "-size",  "-iname", "-ipath", "-regex",
                                                                "-newer", "-mtime", "-iregex", "-mindepth"};
  return option_forms::any_text_in(texts, kFilters);
}

std::size_t git_config_operand_count(std::span<const std::string> texts, std::size_t skip) {
  std::size_t i = 0;
  while (i < texts.size() && texts[i] != "config") ++i;
  std::size_t count = 0;
  for (i += skip; i < texts.size(); ++i) {
    if (texts[i].empty() || !texts[i].starts_with('-')) ++count;
  }
  return count;
}

bool git_config_write_option(std::span<const std::string> texts) {
  static constexpr std::array<std::string_view, 8> kWrites = {
      "-e", "--add", "--edit", "--unset", "--unset-all", "--replace-all", "--remove-section", "--rename-section"};
  return option_forms::any_text_in(texts, kWrites);
}

bool shell_words_any_force_option(std::span<const std::string> texts) {
  for (const std::string& t : texts) {
    if (t.starts_with("--force") || t == "-f") return true;
  }
  return false;
}

bool git_subcommand_creates_repo(std::span<const std::string> texts) {
  static constexpr std::array<std::string_view, 3> kCreates = {"init", "worktree", "clone"};
  return option_forms::any_text_in(texts, kCreates);
}

bool shell_words_any_global_option(std::span<const std::string> texts) {
  static constexpr std::array<std::string_view, 3> kGlobal = {"--global", "global", "-g"};
  return option_forms::any_text_in(texts, kGlobal);
}

bool shell_words_any_install_word(std::span<const std::string> texts) {
  static constexpr std::array<std::string_view, 3> kInstall = {"i", "add", "install"};
  return option_forms::any_text_in(texts, kInstall);
}

bool shell_words_install_after(std::span<const std::string> texts, std::size_t n) {
  for (std::size_t i = 0; i < texts.size() && i < n; ++i) {
    if (texts[i] == "install") return true;
  }
  return false;
}

bool text_not_version_number(std::string_view text) {
  return text.find_first_not_of("0123456789.") != std::string_view::npos;
}

std::optional<std::size_t> shell_words_find_python_pip(std::span<const std::string> texts) {
  for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
    if (texts[i] == "-m" && texts[i + 1] == "pip") return i;
  }
  return std::nullopt;
}

std::optional<std::string> shell_words_find_install_target_option(std::span<const std::string> texts) {
  static constexpr std::array<std::string_view, 4> kTargets = {"-t", "--target", "--root", "--prefix"};
  return option_forms::value_after(texts, kTargets);
}

std::optional<std::string> shell_words_install_target_inline(std::optional<std::string> earlier,
                                                             std::span<const std::string> texts) {
  if (earlier) return earlier;
  for (const std::string& t : texts) {
    if (t.starts_with("--target=") || t.starts_with("--prefix=")) return t.substr(9);
    if (t.starts_with("--root=")) return t.substr(7);
  }
  return std::nullopt;
}

bool package_subcommand_changes(std::string_view text) {
  return text == "remove" || text == "update" || text == "uninstall" || text == "install";
}

std::optional<std::string> shell_words_find_prefix_option(std::span<const std::string> texts) {
  static constexpr std::array<std::string_view, 2> kPrefix = {"--prefix", "-p"};
  return option_forms::value_after(texts, kPrefix);
}

bool shell_words_any_pre_option(std::span<const std::string> texts) {
  for (const std::string& t : texts) {
    if (t == "--pre" || t.starts_with("--pre=")) return true;
  }
  return false;
}

}  // namespace tv
