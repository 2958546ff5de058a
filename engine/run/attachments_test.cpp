// The attachments of a prompt: the bounded wait for their conversion, the prompt kept as
// the note of files without one, and the item lines that tell the agent where things are.
#include "engine/run/attachments.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

#include "engine/store/db.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class PromptFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dir.db();
  }
  void add(const std::string& id, const std::string& kind, const std::string& conv, const std::string& about = "",
           const std::string& prompt = "p1") {
    auto c = db->lock();
    ASSERT_TRUE(c->run("INSERT INTO attachments(id, prompt_id, folder, name, kind, path, sent_path, bytes, created_at, "
                       "conv, about) VALUES(?1, ?2, 'f', 'n', ?3, '/s/' || ?1, '/s/' || ?1, 1, ?4, ?5, ?6)",
                       id, prompt, kind, "2026-01-01T00:00:0" + std::to_string(++order) + "Z", conv, about));
  }
  std::string about_of(const std::string& id) {
    auto c = db->lock();
    auto st = c->query("SELECT about FROM attachments WHERE id=?1", id);
    EXPECT_TRUE(st);
    auto row = st->step();
    return row && *row ? st->text(0) : "?";
  }
  test::TempDb dir;
  std::shared_ptr<Db> db;
  int order = 0;
};

TEST_F(PromptFiles, NoAttachmentsAnswersAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  auto files = attachments_wait_ready(*db, "p1", "hello");
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 150ms);
}

TEST_F(PromptFiles, ConversionStillWorkingHoldsThePromptJustOverTheLimit) {
  add("a", "file", "working");
  const auto start = std::chrono::steady_clock::now();
  auto files = attachments_wait_ready(*db, "p1", "");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].conv, "working");
  EXPECT_GT(took, 30s);
  EXPECT_LT(took, 31s);
}

TEST_F(PromptFiles, ConversionThatEndsLetsThePromptGoAtTheNextLook) {
  add("a", "file", "working");
  std::thread done([&] {
    std::this_thread::sleep_for(100ms);
    auto c = db->lock();
    (void)c->run("UPDATE attachments SET conv='done' WHERE id='a'");
  });
  const auto start = std::chrono::steady_clock::now();
  auto files = attachments_wait_ready(*db, "p1", "", AttachWait{5s, 20ms});
  done.join();
  ASSERT_TRUE(files);
  EXPECT_EQ((*files)[0].conv, "done");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(PromptFiles, FilesWithoutANoteTakeThePromptText) {
  add("doc", "file", "done");
  add("pic", "image", "done");
  add("kept", "file", "done", "the owner's own words");
  auto files = attachments_wait_ready(*db, "p1", "  read   this \n");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].about, "read   this");
  EXPECT_EQ(about_of("doc"), "read   this");
  EXPECT_EQ(about_of("pic"), "");
  EXPECT_EQ(about_of("kept"), "the owner's own words");

  // 700 characters (two bytes each): the first 600 characters.
  add("long", "file", "done", "", "p2");
  std::string text;
  for (int i = 0; i < 700; ++i) text += "é";
  ASSERT_TRUE(attachments_wait_ready(*db, "p2", text));
  std::string want;
  for (int i = 0; i < 600; ++i) want += "é";
  EXPECT_EQ(about_of("long"), want);
}

TEST_F(PromptFiles, ItemLines) {
  const std::string base = dir.file("doc.pdf");
  test::write_file(base + ".txt", "text");
  fs::create_directories(base + ".files");
  test::write_file(dir.file("ref"), "/home/me/folder");
  test::write_file(dir.file("bad-ref"), std::string("\xff\xfe", 2));
  const std::string text_line =
      "\n  its text, taken out of it without a model (read this first; open the original only for what the text "
      "lacks): " +
      base + ".txt";
  const std::string pictures_line = "\n  the pictures inside it, named in the text: " + base + ".files";
  struct Case {
    std::string name;
    PromptFile file;
    std::string want;
  };
  auto with = [&](auto change) {
    PromptFile f;
    f.path = base;
    f.sent_path = base;
    change(f);
    return f;
  };
  const std::vector<Case> cases = {
      {"plain", with([](PromptFile&) {}), base},
      {"reference", with([&](PromptFile& f) {
         f.media_type = "application/x-tollivane-path";
         f.sent_path = dir.file("ref");
       }),
       "/home/me/folder"},
      {"unreadable reference", with([&](PromptFile& f) {
         f.media_type = "application/x-tollivane-path";
         f.sent_path = dir.file("bad-ref");
       }),
       dir.file("bad-ref")},
      {"web page", with([](PromptFile& f) { f.note = "from https://example.org/a"; }),
       base + "\n  a page of the web, fetched from https://example.org/a"},
      {"ftp page", with([](PromptFile& f) { f.note = "from ftp://example.org/a"; }), base},
      {"no blank", with([](PromptFile& f) { f.note = "fromhttps://example.org"; }), base},
      {"text and pictures", with([&](PromptFile& f) { f.text_path = base + ".txt"; }), base + text_line + pictures_line},
      {"pictures without text", with([&](PromptFile& f) { f.text_path = base + ".missing"; }), base},
      {"about", with([](PromptFile& f) { f.about = "  the plan  "; }),
       base + "\n  what the owner said this file is: the plan"},
      {"report", with([](PromptFile& f) {
         f.report = R"({"state":"done","scanned_pages":[3,4,9],"broken_pages":[2],"left_out":["white text","tiny text"],
                        "read_by":{"3":"ocr","4":"model:small"}})";
       }),
       base + "\n  not in the text: page(s) 3, 4, 9 are pictures of text and were not read" +
           "\n  some pages of it were read from their pictures by a model, not copied from the file: their numbers may "
           "be wrong, check them against the original" +
           "\n  not in the text: the letters of page(s) 2 could not be read from the file" +
           "\n  left out of the text on purpose (hidden in the file): white text, tiny text"},
      {"failed without text", with([](PromptFile& f) { f.report = R"({"state":"failed","error":"encrypted"})"; }),
       base + "\n  its text could not be taken out (encrypted)"},
      {"failed with text", with([&](PromptFile& f) {
         f.text_path = base + ".txt";
         f.report = R"({"state":"failed","error":"encrypted"})";
       }),
       base + text_line + pictures_line},
  };
  for (const Case& c : cases) EXPECT_EQ(prompt_attachments_text(c.file), c.want) << c.name;
  EXPECT_EQ(page_numbers_text({3, 4, 9}), "3, 4, 9");
  EXPECT_EQ(page_numbers_text({}), "");
}

}  // namespace
}  // namespace tv
