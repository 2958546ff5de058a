#include "engine/sessions/prompt_clean.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

TEST(PromptClean, WholeCleaning) {
  const std::pair<std::string, std::string> cases[] = {
      {"Fix the bug\n<system-reminder>\nbe careful\n</system-reminder>", "Fix the bug"},
      {"<ide_selection path=\"/a/b.rs\">fn main() {}</ide_selection>\nWhy does this fail?", "Why does this fail?"},
      {"Keep this\n<system-reminder>no closing\nmore", "Keep this"},
      {"see <command-names>x</command-names> here", "see <command-names>x</command-names> here"},
      {"odd <system-reminder", "odd <system-reminder"},
      {"a <system-reminder/> b", "a <system-reminder/> b"},
      {"<pasted_content id=\"3\">pasted words</pasted_content> and mine", "pasted words and mine"},
      {"<pasted_content id=\"3\"\n>kept</pasted_content>", "<pasted_content id=\"3\"\n>kept"},
      {"<user_query>what now?</user_query>", "what now?"},
      {"Look at this\n\nAttached files, read them from these paths:\n- C:\\Users\\me\\a.png",
       "Look at this"},
      {"Look at this\n\nAttached files, read them from these paths:\r\n- /home/me/a.png\n- /home/me/b.png",
       "Look at this"},
      {"Look at this\n\nAttached files, read them from these paths:\n- docs/a.png",
       "Look at this\n\nAttached files, read them from these paths:\n- docs/a.png"},
      {"Attached files, read them from these paths:\n- /home/me/a.png",
       "Attached files, read them from these paths:\n- /home/me/a.png"},
      {"one  \n\n\n\ntwo\t\n", "one\n\ntwo"},
      {"<local-command-stdout>out</local-command-stdout><command-name>/clear</command-name>", ""},
      {"  Grüße,  \n\n\n  Welt ", "Grüße,\n\n  Welt"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(prompt_text_clean(in), want) << in;
}

TEST(PromptClean, TagStripKeepsContent) {
  EXPECT_EQ(tag_blocks_strip("<q a=1>x</q> <q>y</q >", "q"), "x y");
  EXPECT_EQ(tag_blocks_strip("<qq>x</qq>", "q"), "<qq>x</qq>");
  EXPECT_EQ(tag_blocks_strip("<q", "q"), "<q");
}

TEST(PromptClean, AttachedFiles) {
  const std::pair<std::string, std::string> cases[] = {
      {"hi", "hi"},
      {"hi\nAttached files, read them from these paths:\n- \\\\srv\\share\\f", "hi"},
      {"hi\nAttached files, read them from these paths:\n- C:", "hi\nAttached files, read them from these paths:\n- C:"},
      {"hi Attached files, read them from these paths:\n- /a", "hi Attached files, read them from these paths:\n- /a"},
      {"hi\nAttached files, read them from these paths: - /a", "hi\nAttached files, read them from these paths: - /a"},
      // The first block that counts ends the text, even after one that does not.
      {"a\nAttached files, read them from these paths:\n- rel\nb\nAttached files, read them from these paths:\n- /x",
       "a\nAttached files, read them from these paths:\n- rel\nb"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(attached_files_strip(in), want) << in;
}

TEST(PromptClean, LinesTidy) {
  EXPECT_EQ(prompt_lines_tidy("\n\n  a  \r\n\r\n \r\nb\n\n"), "a\n\nb");
  EXPECT_EQ(prompt_lines_tidy("   "), "");
}

TEST(PromptClean, SlashCommand) {
  EXPECT_EQ(slash_command_text("<command-name>/review</command-name><command-args>src</command-args>"),
            "/review src");
  EXPECT_EQ(slash_command_text("<command-name> review </command-name><command-args>  </command-args>"), "/review");
  EXPECT_EQ(slash_command_text("<command-message>x</command-message>"), std::nullopt);
  EXPECT_EQ(slash_command_text("<command-name></command-name>"), std::nullopt);
  EXPECT_EQ(slash_command_text("<command-name>/x"), std::nullopt);
  EXPECT_EQ(tag_block_text("<a b>x</a><a> y </a>", "a"), "y");
}

}  // namespace
}  // namespace tv
