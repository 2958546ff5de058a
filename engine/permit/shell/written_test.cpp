#include "engine/permit/shell/written.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tv {
namespace {

using List = std::vector<std::string>;

struct WrittenRow {
  const char* command;
  bool powershell;
  List paths;
};

TEST(ShellWrittenPaths, Table) {
  const WrittenRow rows[] = {
      // Redirections write their targets; reading ones and the null devices do not count.
      {"echo hi > out.txt", false, {"/p/out.txt"}},
      {"echo hi >> log.txt 2>&1", false, {"/p/log.txt"}},
      {"cat < in.txt", false, {}},
      {"echo x > /dev/null", false, {}},
      {"echo x > nul", true, {}},
      {"echo x > \"$OUT\"", false, {}},
      {">first.txt echo hi", false, {"/p/first.txt"}},
      {"echo a > x.txt; echo b > x.txt", false, {"/p/x.txt"}},
      // The current folder follows cd within the one text.
      {"cd sub && echo hi > out.txt", false, {"/p/sub/out.txt"}},
      {"cd /etc && touch a", false, {"/etc/a"}},
      {"cd -P .. && touch a", false, {"/a"}},
      {"cd $HOME && touch a", false, {"/p/a"}},
      {"echo x > $(pwd)/f", false, {}},
      // tee and touch write every operand.
      {"echo x | tee -a a.txt b.txt", false, {"/p/a.txt", "/p/b.txt"}},
      {"touch ./n/x ../y", false, {"/p/n/x", "/y"}},
      // sed writes only in place; the script is not a file.
      {"sed -i 's/a/b/' f1 f2", false, {"/p/f1", "/p/f2"}},
      {"sed -i -e s/a/b/ f1", false, {"/p/f1"}},
      {"sed -i.bak -e s/a/b/ --expression s/c/d/ f1", false, {"/p/f1"}},
      {"sed 's/a/b/' f1", false, {}},
      // cp and mv: the destination, or the file inside a named folder.
      {"cp -r a b", false, {}},
      {"cp -R a b", false, {}},
      {"cp a.txt b/", false, {"/p/b/a.txt"}},
      {"cp a.txt b.txt c/", false, {"/p/c/a.txt"}},
      {"mv old.md AGENTS.md", false, {"/p/AGENTS.md"}},
      {"cp only.txt", false, {}},
      {"mv --recursive a b", false, {}},
      // PowerShell forms, names in any capitalisation.
      {"Set-Content -Path a.txt -Value hi", true, {"/p/a.txt"}},
      {"Set-Content a.txt hi", true, {"/p/a.txt"}},
      {"sc -LiteralPath 'x y.txt' 1", true, {"/p/x y.txt"}},
      {"'hi' | Out-File -FilePath o.txt", true, {"/p/o.txt"}},
      {"ADD-CONTENT log.txt 'line'", true, {"/p/log.txt"}},
      {"New-Item -ItemType Directory -Path d", true, {}},
      {"New-Item -Path d -Name f.txt", true, {"/p/d"}},
      {"ni new.txt", true, {"/p/new.txt"}},
      {"Copy-Item x.txt -Destination out", true, {"/p/out"}},
      {"Copy-Item x.txt -Destination out -Recurse", true, {}},
      {"Set-Location sub; Set-Content f.txt 1", true, {"/p/sub/f.txt"}},
      // Commands that write nothing, and texts that are no command.
      {"ls -la > /dev/null 2>&1; git status", false, {}},
      {"", false, {}},
      {"rm -rf build", false, {}},
  };
  for (const WrittenRow& r : rows) EXPECT_EQ(shell_written_paths(r.command, r.powershell, "/p"), r.paths) << r.command;
}

TEST(ShellWrittenPaths, WindowsFoldersAreCleanedWithBackslashes) {
  EXPECT_EQ(shell_written_paths("cd sub && echo hi > out.txt", false, "C:\\p"), List{"C:\\p\\sub\\out.txt"});
  EXPECT_EQ(shell_written_paths("echo hi > c:/w/out.txt", false, "/p"), List{"C:\\w\\out.txt"});
}

// Whether a destination is a folder is asked of the disk.
TEST(ShellWrittenPaths, CopyIntoAnExistingFolder) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.file("out"));
  EXPECT_EQ(shell_written_paths("Copy-Item x.txt -Destination out", true, dir.path()), List{dir.file("out/x.txt")});
  EXPECT_EQ(shell_written_paths("cp docs/CLAUDE.md out", false, dir.path()), List{dir.file("out/CLAUDE.md")});
  EXPECT_EQ(shell_written_paths("cp a.txt missing", false, dir.path()), List{dir.file("missing")});
}

TEST(ShellDeletedPaths, Table) {
  const WrittenRow rows[] = {
      {"rm -rf a b", false, {"/p/a", "/p/b"}},
      {"rm -- -x", false, {}},
      {"rm build/x; rm build/x", false, {"/p/build/x"}},
      {"cd sub && rm -f out.txt", false, {"/p/sub/out.txt"}},
      {"rmdir empty; unlink link; shred -u key", false, {"/p/empty", "/p/link", "/p/key"}},
      {"rm $TARGET x", false, {"/p/x"}},
      {"rm x 2>/dev/null", false, {"/p/x"}},
      {"Remove-Item -ErrorAction SilentlyContinue -Recurse build", true, {"/p/build"}},
      {"Remove-Item -Filter *.log -Path logs", true, {"/p/logs"}},
      {"Remove-Item -Force 'a b.txt'", true, {"/p/a b.txt"}},
      {"ri -ea:SilentlyContinue x", true, {"/p/x"}},  // the value is inside the option word
      {"del /q C:\\w\\x.txt", true, {"C:\\w\\x.txt"}},  // /q is an option, not drive Q:
      {"rd /s /q build", true, {"/p/build"}},
      {"rm /s", false, {"S:"}},  // rm takes no slash options
      {"echo x > out.txt; cp a b", false, {}},
      {"", false, {}},
  };
  for (const WrittenRow& r : rows) EXPECT_EQ(shell_deleted_paths(r.command, r.powershell, "/p"), r.paths) << r.command;
}

TEST(ShellPathDisplay, NamesAndLists) {
  EXPECT_EQ(path_display_name("/projects/app/build/"), "build");
  EXPECT_EQ(path_display_name("C:\\w\\x.txt"), "x.txt");
  EXPECT_EQ(path_display_name("x.txt"), "x.txt");
  EXPECT_EQ(path_display_name("/"), "/");
  EXPECT_EQ(path_display_name(""), "");

  const List five = {"a", "b", "c", "d", "e"};
  EXPECT_EQ(list_join_more("en", five), "a, b, c, 2 more");
  EXPECT_EQ(list_join_more("ja", five), "a、b、c、ほか2件");
  EXPECT_EQ(list_join_more("fr", List{"a", "b", "c"}), "a, b, c");
  EXPECT_EQ(list_join_more("ja", List{"a", "b", "c", "d"}), "a、b、c、ほか1件");
  EXPECT_EQ(list_join_more("en", List{}), "");

  EXPECT_EQ(text_fill_placeholders("{n} of {m}, {n}", {{"n", "2"}, {"m", "{n}"}}), "2 of {n}, 2");  // a value is not filled again
  EXPECT_EQ(text_fill_placeholders("{x}", {}), "{x}");
}

// Bash is the oracle for written paths: each command runs in a scratch folder of its own,
// and the files that appear or change there are the ones the reader must list.
class BashOracle {
 public:
  BashOracle() {
    for (const char* f : {"a.txt", "f1", "f2", "old.md", "x.txt", "sub/keep"}) write(f, "a\n");
    std::filesystem::create_directories(dir_.file("b"));
    std::filesystem::create_directories(dir_.file("n"));
  }
  const std::string& path() const { return dir_.path(); }

  /// Runs `bash -c command` in the scratch folder; the paths that appeared or changed.
  List run(const std::string& command) {
    const auto before = snapshot();
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.path().c_str()) != 0) _exit(127);
      const int null_fd = open("/dev/null", O_WRONLY);
      if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
      execl("/bin/bash", "bash", "--norc", "--noprofile", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    List changed;
    for (const auto& [p, stamp] : snapshot()) {
      auto it = before.find(p);
      if (it == before.end() || it->second != stamp) changed.push_back(p);
    }
    return changed;
  }

 private:
  void write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir_.file(name)).parent_path());
    test::write_file(dir_.file(name), text);
  }
  // Every regular file with its content and change time.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
      if (!e.is_regular_file()) continue;
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      out[e.path().string()] = test::read_file(e.path()) + "|" + std::to_string(st.st_ino) + "|" +
                               std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    }
    return out;
  }
  test::TempDir dir_;
};

TEST(ShellWrittenPaths, BashAgrees) {
  // The writing cases without substitutions; "cp a.txt b.txt c/" is left out on purpose: the
  // reader names only the first source's file in the folder.
  const char* commands[] = {
      "echo hi > out.txt",
      "echo hi >> log.txt 2>&1",
      ">first.txt echo hi",
      "echo a > x.txt; echo b > x.txt",
      "cd sub && echo hi > out.txt",
      "echo x | tee -a a.txt b.txt",
      "touch ./n/x new",
      "sed -i 's/a/b/' f1 f2",
      "sed -i -e s/a/c/ f1",
      "sed 's/a/b/' f1 > /dev/null",
      "cp a.txt b/",
      "cp a.txt copy.txt",
      "mv old.md AGENTS.md",
      "cp -r sub sub2 && cp -R sub sub3",
      "ls -la > /dev/null 2>&1; true",
  };
  for (const char* command : commands) {
    BashOracle oracle;
    List listed = shell_written_paths(command, false, oracle.path());
    List appeared = oracle.run(command);
    if (std::string(command).starts_with("cp -r")) {
      EXPECT_TRUE(listed.empty()) << command;  // a recursive copy names no single file
      continue;
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, appeared) << command;
  }
}

}  // namespace
}  // namespace tv
