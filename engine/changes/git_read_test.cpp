#include "engine/changes/git_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "tests/support/temp_dir.h"

namespace tv {
namespace {

using namespace std::chrono_literals;

std::string fake_git(const test::TempDir& dir, const std::string& name, const std::string& body) {
  std::filesystem::create_directories(dir.file(name));
  const std::string path = dir.file(name + "/git");
  test::write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(GitRead, OnlyReadingVerbsAreAsked) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"status"}, std::vector<std::string>{}, std::vector<std::string>{"commit", "-m", "x"}}) {
    try {
      (void)git_read_run("/bin/false", "/", args, 10);
      ADD_FAILURE() << "no refusal";
    } catch (const std::logic_error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("git is only asked to read here: ")) << e.what();
    }
  }
}

TEST(GitRead, ArgumentsEnvironmentAndLimits) {
  test::TempDir dir;
  // Prints its arguments and the three variables, then pads to the asked size.
  const std::string git = fake_git(dir, "echo",
                                   "printf '%s|' \"$@\"; printf '%s|%s|%s' \"$GIT_OPTIONAL_LOCKS\" \"$GIT_LITERAL_PATHSPECS\" "
                                   "\"$GIT_TERMINAL_PROMPT\"; echo warn >&2\n");
  auto out = git_read_run(git, "/some/folder", {"rev-parse", "a b"}, 4096);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->cut);
  EXPECT_EQ(out->bytes, "--no-pager|-c|core.quotepath=false|-c|core.fsmonitor=false|-C|/some/folder|rev-parse|a b|0|1|0");
  const size_t n = out->bytes.size();
  auto exact = git_read_run(git, "/some/folder", {"rev-parse", "a b"}, n);
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->cut);
  EXPECT_EQ(exact->bytes.size(), n);
  auto cut = git_read_run(git, "/some/folder", {"rev-parse", "a b"}, n - 1);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->cut);
  EXPECT_EQ(cut->bytes, out->bytes.substr(0, n - 1));

  const std::string failing = fake_git(dir, "fail", "echo partial; exit 3\n");
  EXPECT_FALSE(git_read_run(failing, "/", {"diff"}, 100));
  EXPECT_FALSE(git_read_run(dir.file("nothing/git"), "/", {"diff"}, 100));
}

TEST(GitRead, AHangingGitIsEndedAtTheTimeLimit) {
  test::TempDir dir;
  const std::string git = fake_git(dir, "hang", "echo started\nexec sleep 600\n");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(git_read_run(git, "/", {"ls-tree", "HEAD"}, 1000, 300ms));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 30s);
}

}  // namespace
}  // namespace tv
