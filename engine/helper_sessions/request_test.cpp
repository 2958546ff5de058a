#include "engine/run/helper_request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/base/sha256.h"
#include "engine/helper_sessions/choice.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/temp_db.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

using test::TempDir;

TEST(HelperCommandParse, Table) {
  struct Case {
    const char* line;
    std::optional<HelperCommand> want;
  } cases[] = {
      {R"(tollivane-helper open "C:\Users\me\brief.md")", HelperCommand{"open", {R"(C:\Users\me\brief.md)"}}},
      {R"(& tollivane-helper open "C:\Users\me\brief.md")", HelperCommand{"open", {R"(C:\Users\me\brief.md)"}}},
      {"&   tollivane-helper list", HelperCommand{"list", {}}},
      {"& ", std::nullopt},
      {"  TOLLIVANE-HELPER.CMD list  ", HelperCommand{"list", {}}},
      {"tollivane-helper Open brief.md", std::nullopt},
      {"tollivane-helper open a | cat", std::nullopt},
      {"tollivane-helper open a; rm x", std::nullopt},
      {"tollivane-helper open a > out", std::nullopt},
      {"tollivane-helper open 'a | b; c > d'", HelperCommand{"open", {"a | b; c > d"}}},
      {"tollivane-helper open \"$HOME/b\"", std::nullopt},
      {"tollivane-helper open '%TEMP%/b'", std::nullopt},
      {"tollivane-helper open '`x`'", std::nullopt},
      {"tollivane-helper open a\nrm b", std::nullopt},
      {"/usr/bin/tollivane-helper list", std::nullopt},
      {"tollivane-helper open ~/b.md", std::nullopt},
      {"tollivane-helper open a~b.md", HelperCommand{"open", {"a~b.md"}}},
      {"tollivane-helper tell \"\" x", HelperCommand{"tell", {"", "x"}}},
      {"tollivane-helper open \"unclosed", std::nullopt},
      {"tollivane-helper", std::nullopt},
      {"tollivane-helper paint p.json", HelperCommand{"paint", {"p.json"}}},
      {"tollivane-helper talk x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(helper_command_parse(c.line), c.want) << c.line;
}

std::string utf16(std::u16string_view text, bool little) {
  std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
  for (char16_t u : text) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += little ? lo : hi;
    out += little ? hi : lo;
  }
  return out;
}

TEST(BriefFileParse, SameBriefInEveryEncoding) {
  const BriefFile want{"Fix login", "Make the login form keep its e-mail.", std::nullopt, std::nullopt, std::nullopt};
  const std::string plain = "name: Fix login\n\nMake the login form keep its e-mail.\n";
  const std::string crlf = "name: Fix login\r\n\r\nMake the login form keep its e-mail.\r\n";
  const std::u16string u16 = u"name: Fix login\n\nMake the login form keep its e-mail.\n";
  for (const std::string& bytes : {plain, "\xEF\xBB\xBF" + plain, crlf, utf16(u16, true), utf16(u16, false),
                                   utf16(u16, true) + "x"}) {
    auto text = helper_file_text(bytes);
    ASSERT_TRUE(std::holds_alternative<std::string>(text));
    auto brief = brief_file_parse(std::get<std::string>(text));
    ASSERT_TRUE(std::holds_alternative<BriefFile>(brief)) << std::get<BriefProblem>(brief).text;
    EXPECT_EQ(std::get<BriefFile>(brief), want);
    EXPECT_TRUE(helper_text_has_sha(std::get<std::string>(text), bytes_sha256_hex(bytes)) || bytes.size() % 2 == 1);
  }
  EXPECT_FALSE(helper_text_has_sha(plain, bytes_sha256_hex(plain + " ")));
}

TEST(BriefFileParse, FileTextProblems) {
  EXPECT_EQ(std::get<BriefProblem>(helper_file_text(std::string("\xFF\xFE\x00\xD8", 4))).text,
            "the file is UTF-16 and holds a broken character; write it as UTF-8");
  EXPECT_EQ(std::get<BriefProblem>(helper_file_text("a\xC3")).text,
            "the file is not UTF-8 text; write it again as UTF-8, with your tool for writing files");
  EXPECT_EQ(std::get<std::string>(helper_file_text("")), "");
}

TEST(BriefFileParse, Table) {
  const std::string kNoName =
      "the brief file must begin with a line `name: <a short name for the person's list>`, then an empty line, then "
      "the brief";
  const std::string kEmpty = "the brief is empty: after the header comes an empty line, then what the helper is to do";
  const std::string kLong = "the brief is longer than 200000 characters; name the files to read instead of copying them";
  struct Case {
    std::string text;
    std::variant<BriefFile, BriefProblem> want;
  } cases[] = {
      {"name: «Fix login»\n\nDo it.", BriefFile{"Fix login", "Do it.", {}, {}, {}}},
      {"name: \"<Fix>\"\ncli: Claude Code\nmodel: opus\neffort: high\n\nDo it.",
       BriefFile{"Fix", "Do it.", "claude", "opus", "high"}},
      {"  \n\tname: A\ncli: claude-code\n\nDo it.", BriefFile{"A", "Do it.", "claude", {}, {}}},
      {"name: A\ncli: CODEX\n\nx", BriefFile{"A", "x", "codex", {}, {}}},
      {"name: A\ncli: gpt\n\nx", BriefProblem{"`cli: gpt` is none of claude, codex, grok"}},
      {"goal: fix it\nname: A\n\nx", BriefProblem{kNoName}},
      {"name: A\n\n", BriefProblem{kEmpty}},
      {"name: A\nmodel: big one\n\nx",
       BriefProblem{"`model:` is one word, as the CLI names it; leave the line out to get your own"}},
      {"name: A\neffort: \n\nx", BriefFile{"A", "x", {}, {}, {}}},
      {"name: A\neffort: very\u00A0high\n\nx",
       BriefProblem{"`effort:` is one word, as the CLI names it; leave the line out to get your own"}},
      {"name: A\nname: B\n\nx", BriefFile{"A", "name: B\n\nx", {}, {}, {}}},
      {"name:\nname: B\nx", BriefFile{"B", "x", {}, {}, {}}},
      {"name: A\nSee: the notes\nx", BriefFile{"A", "See: the notes\nx", {}, {}, {}}},
      {"\rname: A\n\nx", BriefFile{"A", "x", {}, {}, {}}},
      {"name: " + std::string(80, 'n') + "\n\nx", BriefFile{std::string(80, 'n'), "x", {}, {}, {}}},
      {"name: " + std::string(81, 'n') + "\n\nx", BriefProblem{"the name is too long for a list: give two to five words"}},
      {"name: A\n\n" + std::string(199999, 'b') + "é", BriefFile{"A", std::string(199999, 'b') + "é", {}, {}, {}}},
      {"name: A\n\n" + std::string(200001, 'b'), BriefProblem{kLong}},
  };
  for (const auto& c : cases) {
    auto got = brief_file_parse(c.text);
    EXPECT_EQ(got, c.want) << Json(c.text.substr(0, 60)).dump();
  }
}

class HelperRequestParse : public ::testing::Test {
 protected:
  Json parse(const std::string& command) {
    auto got = helper_request_parse("Bash", Json{{"command", command}}, dir_.path());
    return got ? *got : Json(nullptr);
  }
  TempDir dir_;
};

TEST_F(HelperRequestParse, DescribesTheFile) {
  const std::string brief = "name: Fix login\ncli: codex\n\n  Make the form keep the e-mail.  \n";
  test::write_file(dir_.file("b.md"), brief);
  Json got = parse("tollivane-helper open b.md");
  EXPECT_EQ(got, (Json{{"verb", "open"}, {"file", "b.md"}, {"sha", bytes_sha256_hex(brief)}, {"name", "Fix login"},
                       {"cli", "codex"}, {"model", nullptr}, {"effort", nullptr}, {"chars", 30},
                       {"brief", "Make the form keep the e-mail."}}));
  EXPECT_EQ(got.begin().key(), "verb");

  test::write_file(dir_.file("w.txt"), "  more words  ");
  EXPECT_EQ(parse("tollivane-helper tell 12 '" + dir_.file("w.txt") + "'"),
            (Json{{"verb", "tell"}, {"file", dir_.file("w.txt")}, {"helper", 12},
                  {"sha", bytes_sha256_hex("  more words  ")}, {"chars", 10}, {"brief", "more words"}}));
  EXPECT_EQ(parse("tollivane-helper tell w.txt")["helper"], nullptr);
  EXPECT_EQ(parse("tollivane-helper tell '1 2' w.txt")["helper"], nullptr);
  EXPECT_EQ(parse("tollivane-helper list a b"), (Json{{"verb", "list"}}));
  EXPECT_EQ(parse("tollivane-helper result 3"), (Json{{"verb", "result"}}));
  EXPECT_EQ(parse("tollivane-helper open"), nullptr);
  EXPECT_EQ(parse("tollivane-helper open missing.md"), (Json{{"verb", "open"}, {"file", "missing.md"}}));
  EXPECT_FALSE(helper_request_parse("Read", Json{{"command", "tollivane-helper list"}}, dir_.path()));

  test::write_file(dir_.file("bad.md"), "name: A\ncli: gpt\n\nx");
  EXPECT_EQ(parse("tollivane-helper open bad.md")["problem"], "`cli: gpt` is none of claude, codex, grok");
}

TEST_F(HelperRequestParse, OnlyPlainFilesOfBoundedSize) {
  // A pipe would hold the gate until someone wrote to it.
  ASSERT_EQ(::mkfifo(dir_.file("pipe").c_str(), 0600), 0);
  EXPECT_EQ(parse("tollivane-helper open pipe"), (Json{{"verb", "open"}, {"file", "pipe"}}));
  test::write_file(dir_.file("huge.md"), "name: A\n\n" + std::string((size_t{4} << 20) + 1, 'x'));
  EXPECT_EQ(parse("tollivane-helper open huge.md"),
            (Json{{"verb", "open"},
                  {"file", "huge.md"},
                  {"problem", "the brief is longer than 200000 characters; name the files to read instead of copying them"}}));
}

TEST(HelperFilePath, TempAndWorkingFolder) {
  const std::string temp = std::filesystem::temp_directory_path().string();
  EXPECT_EQ(helper_file_path(" /tmp/a/b.md ", "/w"), (std::filesystem::path(temp) / "a/b.md").string());
  EXPECT_EQ(helper_file_path("sub\\b.md", "/w"), "/w/sub/b.md");
}

TEST(HelpersChoice, SettingsAndDefaults) {
  test::TempDb dir;
  Db& d = *dir.db();
  const Json can = Json::parse(R"({"claude":{"subagents":"your Agent tool","sessions":true},
    "claude_window":{"subagents":"your Agent tool","sessions":false},
    "codex":{"subagents":"your spawn_agent tool","sessions":true},
    "codex_exec":{"subagents":null,"sessions":false},
    "grok":{"subagents":"your spawn_subagent tool","sessions":true}})");
  Json none = helpers_choice_get(d);
  EXPECT_EQ(none, (Json{{"way", "mixed"}, {"most", 3}, {"most_can", 20}, {"nested", false}, {"can", can}}));
  EXPECT_EQ(none.dump(), (Json{{"way", "mixed"}, {"most", 3}, {"most_can", 20}, {"nested", false}, {"can", can}}).dump());

  struct Case {
    const char* way;
    const char* nested;
    const char* want_way;
    bool want_nested;
  } cases[] = {{" sessions ", "on", "sessions", true}, {"Sessions", "ON", "mixed", false},
               {"subagents", " on", "subagents", false}, {"x", "yes", "mixed", false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(settings_set(d, "helpers.way", c.way));
    ASSERT_TRUE(settings_set(d, "helpers.nested", c.nested));
    Json got = helpers_choice_get(d);
    EXPECT_EQ(got["way"], c.want_way) << c.way;
    EXPECT_EQ(got["nested"], c.want_nested) << c.nested;
  }
}

}  // namespace
}  // namespace tv
