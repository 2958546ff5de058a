#include "engine/changes/git_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "tests/support/scoped_env.h"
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
  for (const std::vector<std::string>& args : {std::vector<std::string>{"config", "x.y", "z"}, std::vector<std::string>{}, std::vector<std::string>{"commit", "-m", "x"}}) {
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
  EXPECT_EQ(out->bytes,
            "--no-pager|-c|core.quotepath=false|-c|core.fsmonitor=false|-c|core.hooksPath=/dev/null|-c|core.untrackedCache=false|-c|"
            "protocol.allow=never|-C|/some/folder|rev-parse|a b|0|1|0");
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

// Each filter driver the configuration names is emptied for the run, whatever its name;
// the caller's own -c settings and a GIT_DIR elsewhere do not reach git.
TEST(GitRead, EveryConfiguredFilterDriverIsEmptied) {
  test::TempDir dir;
  test::ScopedEnv params("GIT_CONFIG_PARAMETERS", "'filter.lfs.clean'='touch /x'");
  test::ScopedEnv git_dir("GIT_DIR", "/elsewhere");
  const std::string git = fake_git(dir, "config",
                                   "for a; do [ \"$a\" = config ] && { printf 'core.bare\\0filter.lfs.clean\\0filter.lfs.smudge\\0"
                                   "filter.A.b=c.process\\0filter.nokey\\0'; exit 0; }; done\n"
                                   "echo \"$1 $2\"; env | grep -E '^GIT_(CONFIG|DIR|ATTR)' | sort\n");
  auto out = git_read_run(git, "/", {"status"}, 4096);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->bytes,
            "--no-pager -c\nGIT_ATTR_NOSYSTEM=1\nGIT_CONFIG_COUNT=8\n"
            "GIT_CONFIG_KEY_0=filter.lfs.clean\nGIT_CONFIG_KEY_1=filter.lfs.smudge\nGIT_CONFIG_KEY_2=filter.lfs.process\n"
            "GIT_CONFIG_KEY_3=filter.lfs.required\nGIT_CONFIG_KEY_4=filter.A.b=c.clean\nGIT_CONFIG_KEY_5=filter.A.b=c.smudge\n"
            "GIT_CONFIG_KEY_6=filter.A.b=c.process\nGIT_CONFIG_KEY_7=filter.A.b=c.required\n"
            "GIT_CONFIG_VALUE_0=\nGIT_CONFIG_VALUE_1=\nGIT_CONFIG_VALUE_2=\nGIT_CONFIG_VALUE_3=false\n"
            "GIT_CONFIG_VALUE_4=\nGIT_CONFIG_VALUE_5=\nGIT_CONFIG_VALUE_6=\nGIT_CONFIG_VALUE_7=false\n");
  // A configuration list that cannot be read leaves the drivers unknown: git is not run.
  const std::string unreadable = fake_git(dir, "noconfig", "for a; do [ \"$a\" = config ] && exit 1; done; echo ran\n");
  EXPECT_FALSE(git_read_run(unreadable, "/", {"status"}, 4096));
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
