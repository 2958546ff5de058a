#include "engine/api/project_files.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "engine/core/context.h"
#include "engine/store/db.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

// A project folder in a temporary tree, listed through the command as the browser asks.
class ProjectFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.db = dir_.db();
    root_ = fs::canonical(dir_.file(".")).string() + "/proj";
    fs::create_directories(root_);
    auto c = ctx_.db->lock();
    ASSERT_TRUE(c->run("INSERT INTO projects(path, path_key, name, created_at, added) VALUES (?1, ?1, 'p', 'x', 1)",
                       root_));
    id_ = c->last_insert_rowid();
  }
  void file(const std::string& rel, const std::string& text = "x") {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << text;
  }
  ApiOutcome ask(const Json& more) {
    Json args = more;
    args["project"] = id_;
    return api_dispatch(ctx_, "project_files", args);
  }
  Json list(const Json& more) {
    auto out = ask(more);
    EXPECT_TRUE(out.is_answered()) << (out.is_refused() ? out.refusal.get().dump() : "");
    return out.is_answered() ? Json::parse(out.answer) : Json();
  }
  static std::vector<std::string> paths(const Json& listing) {
    std::vector<std::string> out;
    for (const auto& e : listing["entries"]) out.push_back(e["path"].get<std::string>());
    return out;
  }

  test::TempDb dir_{"data"};
  EngineContext ctx_;
  std::string root_;
  int64_t id_ = 0;
};

TEST_F(ProjectFiles, OneLevelHoldsFactsAndSortsFoldersFirst) {
  file("C.txt", "hello");
  file("b.txt");
  file("Node_Modules/x.js");
  file("src/main.cpp");
  file("notes.MD");
  ASSERT_EQ(::symlink((root_ + "/src").c_str(), (root_ + "/to-src").c_str()), 0);
  Json l = list(Json::object());
  EXPECT_EQ(paths(l), (std::vector<std::string>{"Node_Modules", "src", "to-src", "b.txt", "C.txt", "notes.MD"}));
  EXPECT_EQ(l["limited"], false);
  EXPECT_EQ(l["entries"][0]["heavy"], true);
  EXPECT_EQ(l["entries"][2]["link"], true);
  EXPECT_EQ(l["entries"][2]["folder"], true);
  EXPECT_EQ(l["entries"][4].dump(),
            R"({"name":"C.txt","path":"C.txt","folder":false,"link":false,"heavy":false,"bytes":5,"media":"text/plain"})");
  EXPECT_EQ(l["entries"][5]["media"], "text/markdown");
  EXPECT_EQ(paths(list({{"path", "src"}})), std::vector<std::string>{"src/main.cpp"});
  EXPECT_EQ(paths(list({{"filter", "   "}})).size(), 6u);  // spaces only: one level
}

TEST_F(ProjectFiles, SearchSkipsHeavyFoldersLinksAndTheFolderItself) {
  file("docs/my read.txt");
  file("docs/Read.md");
  file("node_modules/read-me.js");
  file(".GIT/read.txt");
  file("deep/a/b/readme");
  ASSERT_EQ(::symlink((root_ + "/docs").c_str(), (root_ + "/read-link").c_str()), 0);
  EXPECT_EQ(paths(list({{"filter", " Read"}})), std::vector<std::string>{"docs/my read.txt"});
  EXPECT_EQ(paths(list({{"filter", "READ"}})),
            (std::vector<std::string>{"docs/my read.txt", "docs/Read.md", "deep/a/b/readme"}));  // by name
  EXPECT_EQ(paths(list({{"path", "docs"}, {"filter", "docs"}})), std::vector<std::string>{});
  Json on_file = list({{"path", "docs/Read.md"}, {"filter", "r"}});
  EXPECT_TRUE(on_file["entries"].empty());
  EXPECT_EQ(on_file["limited"], false);
}

TEST_F(ProjectFiles, ALevelStopsAtFiveThousandEntries) {
  for (int i = 0; i < 5000; ++i) std::ofstream(root_ + "/f" + std::to_string(i));
  Json l = list(Json::object());
  EXPECT_EQ(l["entries"].size(), 5000u);
  EXPECT_EQ(l["limited"], true);
}

TEST_F(ProjectFiles, PathsAreCheckedAndRefusedWithTheirCodes) {
  file("a/b.txt");
  file(".git/config");
  ASSERT_EQ(::symlink("/tmp", (root_ + "/out").c_str()), 0);
  struct Case {
    std::string path;
    std::string code;
  };
  const Case cases[] = {{"../proj", "files_outside"}, {"/etc", "files_outside"},  {"\\etc", "files_outside"},
                        {"C:/x", "files_outside"},    {"a/../..", "files_outside"}, {".git", "files_protected"},
                        {"a/.GiT", "files_protected"}, {"out", "files_link"},      {"out/x", "files_link"},
                        {"missing", "files_io"},      {"a/b.txt", "files_io"}};
  for (const auto& c : cases) {
    auto out = ask({{"path", c.path}});
    ASSERT_TRUE(out.is_refused()) << c.path;
    EXPECT_EQ(out.refusal.get(), (Json{{"code", c.code}})) << c.path;
  }
  auto out = api_dispatch(ctx_, "project_files", Json{{"project", 12345}});
  ASSERT_TRUE(out.is_refused());
  EXPECT_EQ(out.refusal.get(), (Json{{"code", "files_project"}}));
}

}  // namespace
}  // namespace tv
