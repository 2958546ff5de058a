#include "engine/tool_files/index.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "engine/base/secret_text.h"
#include "engine/tool_files/secrets.h"
#include "tests/support/perl_oracle.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

class ProjectIndex : public ::testing::Test {
 protected:
  std::string proj() const { return dir.file("p"); }
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(proj() + "/" + rel).parent_path());
    test::write_file(proj() + "/" + rel, text);
  }
  std::string section(const std::string& index, const std::string& title) {
    const std::string head = "\n=== DATA: " + title + " ===\n";
    size_t at = index.find(head);
    if (at == std::string::npos) return "";
    at += head.size();
    size_t end = index.find("\n=== DATA: ", at);
    std::string text = index.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!text.empty()) text.pop_back();  // the line end that closes every section
    return text;
  }
  // The files that `rg --files` yields for the tree: the oracle for the ignore files.
  std::set<std::string> rg_files() {
    const std::string out = dir.file("rg.txt");
    const std::string cmd = "cd '" + proj() + "' && rg --files --no-config > '" + out + "' 2>/dev/null; true";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::set<std::string> files;
    std::string all = test::read_file(out);
    size_t at = 0;
    while (at < all.size()) {
      size_t nl = all.find('\n', at);
      files.insert(all.substr(at, nl - at));
      at = nl + 1;
    }
    return files;
  }
  test::TempDir dir;
  test::ScopedEnv home{"HOME", dir.file("home").c_str()};
  test::ScopedEnv git_global{"GIT_CONFIG_GLOBAL", "/dev/null"};
};

TEST_F(ProjectIndex, NamesReadmeBuildFilesAndMemory) {
  put(".gitignore", "ignored.txt\ngen/\n*.log\n");
  put("ignored.txt", "x");
  put("gen/out.txt", "x");
  put("run.log", "x");
  put(".ignore", "local-only.md\n");
  put("local-only.md", "x");
  put(".env", "KEY=1");
  put("node_modules/pkg/index.js", "x");
  put("secrets/a.txt", "x");
  put("config/credentials.json", "{}");
  put("src/main.rs", "fn main() {}\n");
  put("src/deep/er/still.rs", "x");
  put("README.md", "# Demo\nMail me at ada@example.com.\n");
  std::string make;
  for (int i = 0; i < 100; ++i) make += "target" + std::to_string(i) + ":\n\techo " + std::string(20, 'm') + "\n";
  put("Makefile", make);
  put("sub/Makefile", "all:\n");
  put("big.txt", std::string(262145, 'b'));
  ASSERT_EQ(std::system(("cd '" + proj() + "' && git init -q").c_str()), 0);

  const std::string memory = dir.file("memory");
  fs::create_directories(memory);
  test::write_file(memory + "/MEMORY.md", "- [prefs](prefs.md)\n");
  test::write_file(memory + "/prefs.md", "---\nname: prefs\ntype: 'feedback'\n---\nUse tabs.\n");
  test::write_file(memory + "/who.md", "---\nmetadata:\n  type: user\n---\nAda.\n");
  test::write_file(memory + "/proj.md", "---\ntype: project\n---\nInternal.\n");
  test::write_file(memory + "/loose.md", "---\n  type: user\n---\nindented without metadata\n");

  auto [index, report] = memory_index_make(proj(), memory);
  const std::string names = section(index, "project names only");
  EXPECT_EQ(names, "Makefile\nREADME.md\nsrc/\nsrc/deep/\nsrc/deep/er/\nsrc/main.rs\nsub/\n");
  for (const char* gone : {".env", "node_modules", "secrets", "credentials", "ignored", "gen/", "run.log", "local-only", "big.txt"})
    EXPECT_EQ(names.find(gone), std::string::npos) << gone;
  // Every listed file is one that ripgrep's own reading of the ignore files yields; every
  // listed folder holds one.
  const auto oracle = rg_files();
  size_t at = 0;
  while (at < names.size()) {
    const size_t nl = names.find('\n', at);
    const std::string line = names.substr(at, nl - at);
    at = nl + 1;
    if (line.ends_with("/")) {
      EXPECT_TRUE(std::any_of(oracle.begin(), oracle.end(), [&](const std::string& f) { return f.starts_with(line); })) << line;
    } else {
      EXPECT_TRUE(oracle.contains(line)) << line;
    }
  }
  EXPECT_EQ(section(index, "README.md beginning"), "# Demo\nMail me at [email removed].\n");
  EXPECT_EQ(report.redacted_emails, 1);
  const std::string build = section(index, "Makefile");
  EXPECT_EQ(std::count(build.begin(), build.end(), '\n'), 19) << "twenty lines joined";
  EXPECT_EQ(section(index, "sub/Makefile"), "");
  EXPECT_EQ(report.build_files, 1);
  EXPECT_TRUE(report.truncated);  // the Makefile was read to its limit
  EXPECT_TRUE(index.starts_with("\n=== DATA: MEMORY.md index ===\n- [prefs](prefs.md)\n"));
  EXPECT_NE(section(index, "prefs.md"), "");
  EXPECT_NE(section(index, "who.md"), "");
  EXPECT_EQ(section(index, "proj.md"), "");
  EXPECT_EQ(section(index, "loose.md"), "");
  EXPECT_EQ(report.notes, 2);
  EXPECT_EQ(report.names, 7);
  EXPECT_EQ(report.bytes, static_cast<int64_t>(index.size()));
}

TEST_F(ProjectIndex, SecretSectionsAreLeftOutAndTheListingStopsAt200Lines) {
  put("README.md", "intro\n-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n");
  for (int i = 0; i < 250; ++i) put("many/f" + std::to_string(1000 + i) + ".txt", "x");
  auto [index, report] = memory_index_make(proj(), std::nullopt);
  EXPECT_TRUE(index.starts_with("\n=== DATA: project names only ===\n"));
  EXPECT_EQ(index.find("README.md beginning"), std::string::npos);
  EXPECT_EQ(report.skipped_unsafe, 1);
  EXPECT_EQ(report.names, 200);
  EXPECT_TRUE(report.truncated);
  EXPECT_LE(index.size(), kIndexMost);
}

TEST(IndexSectionAdd, StaysWithinTheWholeLimitAtACharacterBoundary) {
  MemoryIndexReport report;
  std::string index;
  std::string big;
  while (big.size() < 70000) big += "\u00e9t\u00e9 ";
  const size_t added = index_section_add(index, "one", big, 70000, report);
  EXPECT_GT(added, 60000u);
  EXPECT_LE(index.size(), kIndexMost);
  EXPECT_TRUE(report.truncated);
  EXPECT_EQ(index_section_add(index, "two", "more", 100, report), 0u);
  EXPECT_EQ(index.find("=== DATA: two"), std::string::npos);
  EXPECT_EQ(index.back(), '\n');
  EXPECT_NE(static_cast<unsigned char>(index[index.size() - 2]) & 0xC0, 0xC0) << "not cut inside a character";
}

TEST(SecretPatterns, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"-----BEGIN RSA PRIVATE KEY-----", true},
      {"-----begin private key-----", true},
      {"key sk_live_abcdefgh1234", true},
      {"ghp_abcdefghijkl", true},
      {"xoxb-12345678-abc", true},
      {"AKIAIOSFODNN7EXAMPLE", true},
      {"eyJhbGciOi.eyJzdWIi.sig_nature", true},
      {"https://user:pass@host/x", true},
      {"password = hunter22", true},
      {"API_KEY: 'abc123'", true},
      {"Authorization: Bearer abcdefgh.ijk", true},
      {"Server=tcp:db;Database=x;", true},
      {"a run 0123456789abcdef0123456789abcdef here", true},
      {"MixedCaseRunWith1DigitsAndLettersXy", true},
      {"the password is in the vault", false},
      {"token:", false},
      {"plain words about keys", false},
      {"ada@example.com", false},
      {"all_lower_case_words_joined_together_long", false},
  };
  for (const auto& [text, secret] : cases) EXPECT_EQ(text_looks_secret(text), secret) << text;
  for (const char* name : {".env.local", "prod.env", "id_rsa.pub", "my_secret.txt", "package-lock.json", "app.min.js", "cert.PEM", "Service Account.json"})
    EXPECT_TRUE(path_looks_secret(name)) << name;
  for (const char* name : {"main.rs", "README.md", "environment.md"}) EXPECT_FALSE(path_looks_secret(name)) << name;
  auto [masked, ends] = email_addresses_mask("a@b.co and c.d+e@f-g.org!");
  EXPECT_EQ(masked, "[email removed] and [email removed]!");
  EXPECT_EQ(ends, (std::vector<size_t>{15, 35}));
}

// The masking is hand-written; Perl's reading of the address pattern is the oracle.
TEST(EmailMask, AgreesWithTheAddressPattern) {
  static const char* const kPieces[] = {"a",  "B",  "x.y", "@",  "@@", ".",   "-",   "co",   "org", "1",
                                        "+",  "_",  "%",   " ", "é", "..", "a@b", ".c", "!", "c0m", "u@ex.io", "@d.com"};
  const std::vector<std::string> texts = test::texts_of_pieces(kPieces, 4000, 10, 20261217);
  const std::string answers = test::perl_over_texts(R"PERL(
use strict; use warnings;
open(my $fh, '<:raw', $ARGV[0]) or die; local $/; my $all = <$fh>;
for my $t (split /\0/, $all, -1) {
  (my $m = $t) =~ s/[a-z0-9._%+-]+\@[a-z0-9.-]+\.[a-z]{2,}/[email removed]/gi;
  print $m, "\0";
}
)PERL", texts);
  size_t at = 0;
  size_t masked = 0;
  for (const auto& text : texts) {
    const size_t end = answers.find('\0', at);
    ASSERT_NE(end, std::string::npos);
    const std::string expected = answers.substr(at, end - at);
    at = end + 1;
    EXPECT_EQ(email_addresses_mask(text).first, expected) << text;
    masked += expected != text;
  }
  EXPECT_GT(masked, texts.size() / 10);
}

TEST(TextFileHeadRead, LimitsLinksAndCharacters) {
  test::TempDir dir;
  test::write_file(dir.file("a"), "h\u00e9llo");
  EXPECT_EQ(text_file_head_read(dir.file("a"), 100), (std::pair<std::string, bool>{"h\u00e9llo", false}));
  EXPECT_EQ(text_file_head_read(dir.file("a"), 2), (std::pair<std::string, bool>{"h", true}));
  test::write_file(dir.file("bad"), "ok\xff");
  EXPECT_FALSE(text_file_head_read(dir.file("bad"), 100));
  fs::create_symlink(dir.file("a"), dir.file("link"));
  EXPECT_FALSE(text_file_head_read(dir.file("link"), 100));
  EXPECT_FALSE(text_file_head_read(dir.file("none"), 100));
  EXPECT_TRUE(build_file_name("CMakeLists.txt"));
  EXPECT_TRUE(build_file_name("App.csproj"));
  EXPECT_FALSE(build_file_name("App.CSPROJ"));
  EXPECT_TRUE(project_file_wanted("docs/guide.md", 10));
  EXPECT_FALSE(project_file_wanted("dist/guide.md", 10));
  EXPECT_FALSE(project_file_wanted("a/b/c/d/e/f/g/h/i.md", 10));
  EXPECT_FALSE(project_file_wanted("guide.md", 262145));
  EXPECT_TRUE(project_file_wanted("LICENSE", 10));
}

}  // namespace
}  // namespace tv
