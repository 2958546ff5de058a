#include "engine/api/project_git.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "engine/core/context.h"
#include "engine/store/db.h"
#include "tests/support/hostile_repo.h"
#include "tests/support/keyring.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

// Real repositories made with Debian's git in a temporary folder, and projects pointing at
// them in a real database.
class ProjectGit : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.db = dir_.db();
  }
  void git(const std::string& repo, std::vector<std::string> args, bool may_fail = false) {
    std::vector<std::string> argv{"git", "-C", repo, "-c", "user.name=T", "-c", "user.email=t@example.com",
                                  "-c", "init.defaultBranch=main", "-c", "commit.gpgsign=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = test::run_program(argv, "");
    if (!may_fail) {
      ASSERT_EQ(run.exit_code, 0) << args[0] << ": " << run.out;
    }
  }
  void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  int64_t project(const std::string& path) {
    auto c = ctx_.db->lock();
    auto r = c->run("INSERT INTO projects(path, path_key, name, created_at, added) VALUES (?1, ?1, 'p', 'x', 1)", path);
    EXPECT_TRUE(r);
    return c->last_insert_rowid();
  }
  Json status(int64_t id) {
    auto out = api_dispatch(ctx_, "project_files_git", Json{{"project", id}});
    EXPECT_TRUE(out.is_answered()) << (out.is_refused() ? out.refusal.get().dump() : "");
    return out.is_answered() ? Json::parse(out.answer) : Json();
  }

  test::TempDb dir_{"data"};
  test::ScopedEnv home_{"HOME", dir_.file("home")};
  test::ScopedEnv system_{"GIT_CONFIG_NOSYSTEM", "1"};
  EngineContext ctx_;
};

TEST_F(ProjectGit, StatesOfARepositoryAndOfAProjectBelowItsTop) {
  const std::string repo = dir_.file("repo");
  fs::create_directories(repo);
  git(repo, {"init", "-q"});
  write(repo + "/.gitignore", "*.log\n");
  write(repo + "/kept.txt", "a\n");
  write(repo + "/old.txt", "moved\n");
  write(repo + "/gone.txt", "g\n");
  write(repo + "/both.txt", "base\n");
  write(repo + "/sub/in.txt", "1\n");
  write(repo + "/sub/out.txt", "1\n");
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "one"});
  // A conflict on both.txt and a file both branches added.
  git(repo, {"checkout", "-q", "-b", "side"});
  write(repo + "/both.txt", "side\n");
  write(repo + "/added.txt", "side\n");
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "side"});
  git(repo, {"checkout", "-q", "main"});
  write(repo + "/both.txt", "main\n");
  write(repo + "/added.txt", "main\n");
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "main"});
  git(repo, {"merge", "-q", "side"}, true);
  git(repo, {"mv", "old.txt", "sub/new.txt"});
  fs::remove(repo + "/gone.txt");
  write(repo + "/kept.txt", "changed\n");
  write(repo + "/fresh/a.txt", "u\n");
  write(repo + "/sub/debug.log", "x\n");
  write(repo + "/sub/in.txt", "2\n");

  EXPECT_EQ(status(project(repo)).dump(),
            R"({"added.txt":"C","both.txt":"C","fresh":"U","gone.txt":"D","kept.txt":"M",)"
            R"("sub/debug.log":"ignored","sub/in.txt":"M","sub/new.txt":"R"})");
  // The project is a folder below the top: only its paths, relative to it (git reports the
  // moved file as added there, its old name lying outside the project).
  EXPECT_EQ(status(project(repo + "/sub")).dump(), R"({"debug.log":"ignored","in.txt":"M","new.txt":"A"})");
}

TEST_F(ProjectGit, NoRepositoryNoGitAndUnknownProjects) {
  const std::string plain = dir_.file("plain");
  fs::create_directories(plain);
  const int64_t id = project(plain);
  EXPECT_EQ(status(id), Json::object());  // git fails outside a repository
  {
    test::ScopedEnv no_git{"PATH", dir_.file("nothing")};
    const std::string repo = dir_.file("r2");
    fs::create_directories(repo + "/.git");
    EXPECT_EQ(status(project(repo)), Json::object());
  }
  auto out = api_dispatch(ctx_, "project_files_git", Json{{"project", 999}});
  ASSERT_TRUE(out.is_refused());
  EXPECT_EQ(out.refusal.get(), (Json{{"code", "files_project"}}));
  out = api_dispatch(ctx_, "project_files_git", Json{{"project", "1"}});
  ASSERT_TRUE(out.is_refused());
  EXPECT_EQ(out.refusal.get(), "the request does not say `project`");
  {
    auto c = ctx_.db->lock();
    ASSERT_TRUE(c->run("UPDATE projects SET hidden=1 WHERE id=?1", id));
  }
  EXPECT_EQ(api_dispatch(ctx_, "project_files_git", Json{{"project", id}}).refusal.get(), (Json{{"code", "files_project"}}));
}

TEST_F(ProjectGit, GitIsTheFirstExecutableOnAnAbsolutePathEntry) {
  const std::string rel = "relative-bin";
  const std::string a = dir_.file("a"), b = dir_.file("b"), c = dir_.file("c");
  for (const auto& d : {a, b, c}) fs::create_directories(d);
  fs::create_directories(b + "/git");  // a folder named git is not the program
  std::ofstream(c + "/git") << "#!/bin/sh\n";
  ::chmod((c + "/git").c_str(), 0755);
  std::ofstream(a + "/git") << "not executable";
  EXPECT_EQ(git_program_find(":" + rel + ":" + a + ":" + b + "::" + c), c + "/git");
  EXPECT_EQ(git_program_find(""), "");
  EXPECT_EQ(git_program_find("bin:.:"), "");
}

TEST_F(ProjectGit, StatusRunsNothingTheRepositoryConfigures) {
  const auto repo = test::hostile_repo_make(dir_.file("proj"), dir_.file("scratch"));
  const Json got = status(project(repo.repo));
  EXPECT_EQ(got.value("a.txt", ""), "M") << got.dump();
  EXPECT_EQ(got.value("c.txt", ""), "M") << got.dump();
  EXPECT_EQ(repo.marks(), std::set<std::string>{});
  // The same repository does run its programs for a git typed by hand.
  EXPECT_EQ(test::hostile_repo_plain_marks(repo), test::kHostileMarks);
}

TEST(GitStatusParse, RecordsAndTheOldPathOfARename) {
  using namespace std::string_literals;
  const std::string out = "R  in/new.txt\0old/outside.txt\0"s    // the old path is never a record
                          "R  far/x.txt\0in/looks-like-a-record\0"s  // new path outside: old path still skipped
                          "DD in/both-gone\0AA in/both-added\0?? in/dir/\0 M in/m\0ab\0"s
                          "!! in/ign";
  EXPECT_EQ(Json(git_status_parse(out, "in")).dump(),
            R"({"both-added":"C","both-gone":"C","dir":"U","ign":"ignored","m":"M","new.txt":"R"})");
}

}  // namespace
}  // namespace tv
