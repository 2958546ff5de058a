#include "engine/permit/looks/secrets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "engine/base/path_text.h"
#include "engine/permit/shell/inside.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

using test::TempDir;
using test::write_file;

LookContext secrets_context(const ShellProject& project) {
  LookContext looks(shell_check_new(project, ShellDialect::bash));
  looks.project = project;
  return looks;
}

TEST(Secrets, NamesByTheRules) {
  const KnownFolderOverride profile(std::string("/prof/ann"));
  struct Case {
    const char* path;
    bool secret;
  } cases[] = {
      {"/prof/ann/.ssh/id_ed25519", true},
      {"/work/p/.env.", true},                  // trailing dot dropped
      {"/work/p/.env:stream", true},            // stream name dropped
      {"C:/Data/CREDEN~1/x.txt", true},         // a short name hides any long name
      {"/work/p/tokenizer.json", false},
      {"/work/p/my_token.txt", true},
      {"/work/p/password_tokenizer.py", false},  // the exception covers every word
      {"/work/p/server.pem", true},
      {"/work/p/keys.pem/notes.txt", false},     // endings only on the last part
      {"/work/p/.env.example", false},
      {"/work/p/id_rsa.pub", true},
      {"C:/ProgramData/app/x.txt", true},
      {"C:/Windows/System32/config/SAM", true},
      {"/home/ann/.bashrc", true},
      {"/root/.profile", true},
      {"/home/ann/src/a.c", false},
      {"/prof/ann/.env.example", true},          // by the home rule
      {"/prof/ann/notes.txt", false},
      {"/srv/repo/.git/config", true},
      {"/etc/shadow", true},
      {"/etc/ssl/private/k", true},
      {"/srv/AUTH.JSON", true},
  };
  for (const Case& c : cases) EXPECT_EQ(path_names_secret(c.path), c.secret) << c.path;
  EXPECT_FALSE(parts_look_secret(path_parts("/prof/ann/.env.example")));
  EXPECT_EQ(path_parts("C:/a/b:s/. ./c. "), (std::vector<std::string>{"c:", "a", "b", "c"}));
}

TEST(Secrets, ProjectContextExempts) {
  const KnownFolderOverride profile(std::string("/prof/ann"));
  ShellProject project;
  project.project_folder = "/work/p";
  EXPECT_TRUE(path_is_secret("/prof/ann/.ssh/id_ed25519", project));
  EXPECT_FALSE(path_is_secret("/work/p/.env", project));
  project.allowed_folders = {"/prof/ann/.ssh"};
  EXPECT_FALSE(path_is_secret("/prof/ann/.ssh/id_ed25519", project));
  // Shell folders lift the home rule, not the name rules.
  project.shell_folders = {"/prof/ann/AppData/tool"};
  EXPECT_FALSE(path_is_secret("/prof/ann/AppData/tool/cache.txt", project));
  EXPECT_TRUE(path_is_secret("/prof/ann/AppData/tool/.aws/config", project));
}

TEST(Secrets, ResolvesLinks) {
  TempDir dir;
  std::filesystem::create_directories(dir.file(".ssh"));
  write_file(dir.file(".ssh/key"), "k");
  std::filesystem::create_symlink(dir.file(".ssh/key"), dir.file("plain.txt"));
  ShellProject project;
  project.project_folder = "/work/p";
  EXPECT_TRUE(path_is_secret(dir.file("plain.txt"), project));
  EXPECT_FALSE(path_is_secret(dir.file("missing.txt"), project));
}

TEST(Secrets, FolderWalksByDepth) {
  TempDir dir;
  const std::string top = dir.file("top");
  std::filesystem::create_directories(top + "/.ssh");
  std::filesystem::create_directories(top + "/src");
  write_file(top + "/src/a.c", "int a;");
  ShellProject project;
  project.project_folder = "/work/p";
  LookContext level = secrets_context(project);
  EXPECT_FALSE(read_reaches_secret(level, top, ReadMode::read_folder_level));
  LookContext tree = secrets_context(project);
  const LookOutcome found = read_reaches_secret(tree, top, ReadMode::read_folder_tree);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->why, "keys are kept in " + path_clean(top + "/.ssh"));
  EXPECT_TRUE(found->secret);
  // A file with a secret name is seen at one level too.
  write_file(top + "/.env", "A=1");
  LookContext again = secrets_context(project);
  EXPECT_TRUE(read_reaches_secret(again, top, ReadMode::read_folder_level));
  LookContext one = secrets_context(project);
  EXPECT_FALSE(read_reaches_secret(one, top, ReadMode::read_one_file));
}

TEST(Secrets, StoredGitCredentials) {
  struct Case {
    const char* config;
    bool credentials_file;
    const char* found;  // the file named, or "" for none
  } cases[] = {
      {"[remote \"o\"]\n\turl = https://ann:pw@example.com/r.git\r\n", false, ".git/config"},
      {"url = https://ghp_aaaaaaaaaaaaaaaaaaaaaaaa@example.com/r\n", false, ".git/config"},
      {"url = https://example.com/r.git\n", false, ""},
      {"url = https://example.com/r.git\n", true, ".git/credentials"},
      {"url = https://ann@example.com/a://b:c@d\n", false, ""},  // only the first :// counts
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string top = dir.file("repo");
    std::filesystem::create_directories(top + "/.git");
    write_file(top + "/.git/config", c.config);
    if (c.credentials_file) write_file(top + "/.git/credentials", "x");
    ShellProject project;
    project.project_folder = "/work/p";
    LookContext tree = secrets_context(project);
    const LookOutcome found = read_reaches_secret(tree, top, ReadMode::read_folder_tree);
    if (std::string(c.found).empty()) {
      EXPECT_FALSE(found) << c.config << (found ? found->why : "");
    } else {
      ASSERT_TRUE(found) << c.config;
      EXPECT_EQ(found->why, "keys are kept in " + path_clean(top + "/" + c.found));
    }
    LookContext level = secrets_context(project);
    EXPECT_FALSE(read_reaches_secret(level, top, ReadMode::read_folder_level)) << c.config;
  }
}

TEST(Secrets, EntryBudgetIsSharedByTheLook) {
  TempDir dir;
  const std::string big = dir.file("big");
  std::filesystem::create_directories(big);
  for (int i = 0; i < 3500; ++i) write_file(big + "/f" + std::to_string(i), "");
  ShellProject project;
  project.project_folder = "/work/p";
  LookContext looks = secrets_context(project);
  EXPECT_FALSE(read_reaches_secret(looks, big, ReadMode::read_folder_tree));
  const LookOutcome second = read_reaches_secret(looks, big, ReadMode::read_folder_tree);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->why, "too much lies in that folder to know what is read");
  EXPECT_FALSE(second->secret);
  std::vector<std::string> results;
  const LookOutcome pattern = glob_paths_expand(looks, big, std::vector<std::string>{"*"}, results);
  ASSERT_TRUE(pattern);
  EXPECT_EQ(pattern->why, "too much lies there to know what the pattern fits");
}

TEST(Secrets, NameMatching) {
  struct Case {
    const char* pattern;
    const char* name;
    bool fits;
  } cases[] = {
      {"*.PEM", "a.pem", true},     {"id_[!x]sa", "id_rsa", true}, {"id_[!x]sa", "id_xsa", false},
      {"[!]", "q", true},           {"[!]", "qq", false},          {"a[", "a[", true},
      {"a[", "ab", false},          {"[]a]", "]", true},           {"[a-c]x", "Bx", true},
      {"[a-c]x", "dx", false},      {"[-a]", "-", true},           {"?", "", false},
      {"*", "", true},              {"a*b*c", "axxbyyc", true},    {"a*b*c", "axxbyy", false},
      {"\xc3\xa9*", "\xc3\xa9t\xc3\xa9", true}, {"\xc3\x89", "\xc3\xa9", false},  // only ASCII folds
  };
  for (const Case& c : cases) EXPECT_EQ(glob_name_matches(c.pattern, c.name), c.fits) << c.pattern << " " << c.name;
}

TEST(Secrets, NameMatchingNeverBacktracksExponentially) {
  const std::string name(20000, 'a');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(glob_name_matches("a*a*a*a*a*a*a*a*b", name));
  EXPECT_TRUE(glob_name_matches("a*a*a*a*a*a*a*a*a", name));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(Secrets, PatternExpansion) {
  TempDir dir;
  for (const char* name : {"ann", "bob"}) std::filesystem::create_directories(dir.file(name));
  write_file(dir.file("note.txt"), "");
  write_file(dir.file("bob/.aws"), "");
  ShellProject project;
  project.project_folder = "/work/p";
  LookContext looks = secrets_context(project);
  std::vector<std::string> results;
  std::vector<std::string> parts = {"*", ".aws"};
  EXPECT_FALSE(glob_paths_expand(looks, dir.path(), parts, results));
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<std::string>{dir.file("ann/.aws"), dir.file("bob/.aws"), dir.file("note.txt/.aws")}));
  results.clear();
  parts = {"**", "*.aws"};
  write_file(dir.file("ann/x.aws"), "");
  EXPECT_FALSE(glob_paths_expand(looks, dir.path(), parts, results));
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<std::string>{dir.file("ann/x.aws"), dir.file("bob/.aws")}));
  results.clear();
  EXPECT_FALSE(glob_paths_expand(looks, dir.path(), std::vector<std::string>{"missing", "*"}, results));
  EXPECT_TRUE(results.empty());
}

}  // namespace
}  // namespace tv
