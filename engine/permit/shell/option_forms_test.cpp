#include "engine/permit/shell/option_forms.h"

#include <gtest/gtest.h>

#include <vector>

namespace tv {
namespace {

using Texts = std::vector<std::string>;

TEST(OptionForms, RecursiveOptions) {
  struct Case {
    const char* text;
    bool recursive;
  } cases[] = {{"-rf", true},  {"-fr", true},       {"--recursive", true}, {"-rec", true}, {"/s", true},
               {"-recursed", true}, {"-re", true}, {"-f", false},         {"-R", false},  {"--force", false},
               {"-x1", false}, {"-", false},       {"-recursive", true}};
  for (const auto& c : cases) EXPECT_EQ(shell_word_is_recursive_option(c.text), c.recursive) << c.text;

  EXPECT_TRUE(shell_words_any_r_option(Texts{"-R"}));
  EXPECT_TRUE(shell_words_any_r_option(Texts{"-Force"}));
  EXPECT_FALSE(shell_words_any_r_option(Texts{"--force"}));
  EXPECT_TRUE(shell_words_any_r_option(Texts{"--recursive"}));

  EXPECT_TRUE(shell_words_recursive_option(Texts{"-rec"}, true, false));
  EXPECT_FALSE(shell_words_recursive_option(Texts{"-rf"}, true, false));
  EXPECT_TRUE(shell_words_recursive_option(Texts{"/s"}, false, true));
  EXPECT_FALSE(shell_words_recursive_option(Texts{"/s"}, false, false));
  EXPECT_TRUE(shell_words_any_recursive_option(Texts{"-f"}, "-r"));

  EXPECT_TRUE(shell_words_any_d_option(Texts{"-xdf"}));
  EXPECT_TRUE(shell_words_any_d_option(Texts{"--dry-run"}));
  EXPECT_FALSE(shell_words_any_d_option(Texts{"-n"}));
  EXPECT_TRUE(find_filter_option(Texts{".", "-mtime", "+3"}));
  EXPECT_FALSE(find_filter_option(Texts{".", "-delete"}));
}

TEST(OptionForms, Git) {
  EXPECT_EQ(git_config_operand_count(Texts{"config", "--global", "user.name", "ann"}, 1), 2u);
  EXPECT_EQ(git_config_operand_count(Texts{"config", "--global", "--get", "user.name"}, 1), 1u);
  EXPECT_TRUE(git_config_write_option(Texts{"--unset"}));
  EXPECT_FALSE(git_config_write_option(Texts{"--get"}));
  EXPECT_TRUE(shell_words_any_force_option(Texts{"--force-with-lease"}));
  EXPECT_TRUE(shell_words_any_force_option(Texts{"-f"}));
  EXPECT_FALSE(shell_words_any_force_option(Texts{"-fu"}));
  EXPECT_TRUE(git_subcommand_creates_repo(Texts{"clone", "url"}));
  EXPECT_FALSE(git_subcommand_creates_repo(Texts{"pull"}));
}

TEST(OptionForms, PackageManagers) {
  EXPECT_EQ(shell_words_install_target_inline(std::nullopt, Texts{"--target=C:/x"}), "C:/x");
  EXPECT_EQ(shell_words_install_target_inline(std::nullopt, Texts{"--root=/r"}), "/r");
  EXPECT_EQ(shell_words_install_target_inline(std::nullopt, Texts{"--target"}), std::nullopt);
  EXPECT_EQ(shell_words_install_target_inline(std::string("a"), Texts{"--target=b"}), "a");
  EXPECT_EQ(shell_words_find_install_target_option(Texts{"install", "-t", "./vendor", "x"}), "./vendor");
  EXPECT_EQ(shell_words_find_prefix_option(Texts{"install", "-p", "./env"}), "./env");
  EXPECT_TRUE(shell_words_install_after(Texts{"tool", "install"}, 2));
  EXPECT_FALSE(shell_words_install_after(Texts{"tool", "update", "install"}, 2));
  EXPECT_TRUE(shell_words_any_pre_option(Texts{"--pre=cat"}));
  EXPECT_TRUE(shell_words_any_pre_option(Texts{"--pre"}));
  EXPECT_FALSE(shell_words_any_pre_option(Texts{"--pre-glob"}));
  EXPECT_EQ(shell_words_find_python_pip(Texts{"-u", "-m", "pip", "install"}), 1u);
  EXPECT_FALSE(text_not_version_number("3.12"));
  EXPECT_TRUE(text_not_version_number("-compile"));
  EXPECT_TRUE(shell_words_any_global_option(Texts{"global"}));
  EXPECT_TRUE(shell_words_any_install_word(Texts{"i"}));
  EXPECT_TRUE(package_subcommand_changes("uninstall"));
  EXPECT_FALSE(package_subcommand_changes("create"));
}

}  // namespace
}  // namespace tv
