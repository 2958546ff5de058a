// The user line of a prompt to Claude Code: the pictures first, then the words with the
// notes of the attached files; one line, ended by one line feed.
#include "engine/run/prompt.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tv {
namespace {

TEST(ClaudePromptLine, PicturesWordsAndFiles) {
  const PictureBlock one{"image/png", "AAA="}, two{"image/jpeg", "BBB="};
  struct Case {
    std::string text;
    std::vector<std::string> notes;
    std::vector<PictureBlock> pictures;
    std::string content;
  } cases[] = {
      {"fix it", {"C:\\p\\a.txt", "C:\\p\\b.txt"}, {},
       R"([{"type":"text","text":"fix it\n\nAttached files, read them from these paths:\n- C:\\p\\a.txt\n- C:\\p\\b.txt"}])"},
      {"   ", {"a.txt"}, {}, R"([{"type":"text","text":"   Attached files, read them from these paths:\n- a.txt"}])"},
      {" ", {}, {one}, R"([{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAA="}}])"},
      {"two\nlines", {}, {one, two},
       R"([{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAA="}},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"BBB="}},)"
       R"({"type":"text","text":"two\nlines"}])"},
  };
  for (const auto& c : cases) {
    const std::string line = claude_prompt_line("p-1", c.text, c.notes, c.pictures);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    const Json j = Json::parse(line);
    EXPECT_EQ(j["type"], "user");
    EXPECT_EQ(j["uuid"], "p-1");
    EXPECT_EQ(json_dump(j["message"]["content"]), c.content) << c.text;
  }
}

}  // namespace
}  // namespace tv
