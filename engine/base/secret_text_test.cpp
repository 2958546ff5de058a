#include "engine/base/secret_text.h"

#include <gtest/gtest.h>
#include <time.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/perl_oracle.h"

namespace tv {
namespace {

TEST(SecretText, LooksSecret) {
  struct Case {
    std::string text;
    bool secret;
  } cases[] = {
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nabc", true},
      {"-----begin private key-----", true},
      {"-----BEGIN PUBLIC KEY-----", false},
      {"key: sk-proj-abcdefgh12", true},
      {"sk_live_1234567890", true},
      {"sk-short", false},
      {"risk_assessment_document", false},
      {"ghp_abcdefghijklmnop", true},
      {"github_pat_11ABCDEFG0abcdefghij", true},
      {"xoxb-123456789012", true},
      {"AKIAIOSFODNN7EXAMPLE", true},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_nature", true},
      {"eyJonly.two", false},
      {"https://ann:hunter2@example.com/repo.git", true},
      {"https://example.com/a:b@c", false},
      {"ssh://git@example.com", false},
      {"password: x", false},
      {"password=abc12345", true},
      {"\"api_key\": \"abcdef\"", true},
      {"ApiKey = zz9", true},
      {"connection-string: Server=x", true},
      {"passwords: none here", false},
      {"Authorization: Bearer abcdefgh1234", true},
      {"Bearer short", false},
      {"AccountKey=abc==;EndpointSuffix=core", true},
      {"Data Source=db;Initial Catalog=x", true},
      {"Server=only", false},
      {"AbcdefghijklmnopqrstuvwxyZ0123456789abcd@example.com wrote", false},
      {"AbcdefghijklmnopqrstuvwxyZ0123456789abcd@localhost wrote", true},
      {std::string(32, 'z') + "0123", false},
      {"0123456789abcdef0123456789abcdef01234567", true},
      {"aB3" + std::string(29, 'x'), true},
      {"aB3" + std::string(28, 'x'), false},
      {"aB3xxxxxxxxxxxxxxx/xxxxxxxxxxxxxxxxxxxxxxxx=", false},
      {"\u00e9aB3xxxxxxxxxxxxxxxxxxxxxxxxxxxxx", true},
      {"a plain sentence about tokens and secrets", false},
  };
  for (const Case& c : cases) EXPECT_EQ(text_looks_secret(c.text), c.secret) << c.text;
}

// The patterns as regular expressions, run by Perl over the same texts: the oracle for the
// hand-written matchers. Prints one 0 or 1 per text.
constexpr const char* kSecretOracle = R"PERL(
use strict; use warnings; use utf8;
open(my $fh, '<:raw', $ARGV[0]) or die; local $/; my $all = <$fh>; utf8::decode($all);
for my $t (split /\0/, $all, -1) {
  my $s = 0;
  $s = 1 if $t =~ /(?i)-----BEGIN [A-Z ]*PRIVATE KEY-----/a;
  $s = 1 if $t =~ /(?i)\b(?:(?:sk|rk)[-_](?:(?:live|test|proj)[-_])?|gh[pousr]_|github_pat_|xox[baprs]-|AKIA)[a-z0-9_-]{8,}/;
  $s = 1 if $t =~ /\beyJ[a-zA-Z0-9_-]+\.[a-zA-Z0-9_-]+\.[a-zA-Z0-9_-]+/;
  $s = 1 if $t =~ /(?i)[a-z][a-z0-9+.-]*:\/\/[^\s\/:]+:[^\s\/@]+@/;
  $s = 1 if $t =~ /(?im)\b(?:password|passwd|pwd|api[_ -]?key|access[_ -]?key|secret|token|cookie|authorization|connection[_ -]?string)\b["']?\s*[:=]\s*["']?[^\s"'`,;]{3,}/;
  $s = 1 if $t =~ /(?i)\bBearer\s+[a-z0-9._~+\/-]{8,}/;
  $s = 1 if $t =~ /(?i)\b(?:AccountKey|SharedAccessSignature|Server|Data Source)\s*=[^\r\n]+;/;
  if (!$s) {
    (my $m = $t) =~ s/(?i)[a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,}/[email removed]/g;
    for my $tok (split /[^A-Za-z0-9+_]+/, $m) {
      next if length($tok) < 32;
      if ($tok =~ /^[0-9a-fA-F]+$/ || ($tok =~ /[a-z]/ && $tok =~ /[A-Z]/ && $tok =~ /[0-9]/)) { $s = 1; last; }
    }
  }
  print $s;
}
)PERL";

TEST(SecretText, AgreesWithTheRegularExpressions) {
  static constexpr std::array<const char*, 44> kPieces = {
      "sk-", "sk_live_", "rk_test_", "ghp_", "github_pat_", "xoxb-", "AKIA", "eyJ", ".", "abcDEF12", "0123456789abcdef",
      "password", "api key", "Api-Key", "accesskey", "token", "\"", "'", ":", "=", " ", "\n", "\r\n", "Bearer ",
      "Server", "Data Source", ";", "@", "example.com", "://", "https", "user", "/", ",", "`", "\u00e9", "\u0643",
      "\u65e5\u672c", "-----BEGIN ", "RSA ", "PRIVATE KEY", "-----", "_x+%", "XYZ789"};
  const std::vector<std::string> texts = test::texts_of_pieces(kPieces, 4000, 12, 20261217);
  const std::string answers = test::perl_over_texts(kSecretOracle, texts);
  ASSERT_EQ(answers.size(), texts.size());
  size_t secret = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(text_looks_secret(texts[i]), answers[i] == '1') << texts[i];
    secret += answers[i] == '1';
  }
  // Both kinds of answer are well represented, so the comparison says something.
  EXPECT_GT(secret, texts.size() / 10);
  EXPECT_LT(secret, texts.size() * 9 / 10);
}

TEST(SecretText, LongTextsStayFast) {
  std::string many;
  for (int i = 0; i < 40000; ++i) many += "Server=x a@b.c ://u:";
  // The thread's processor time, which other work on a busy machine does not stretch: a
  // cost that grows with the square of the text is over the bound on any machine.
  const auto thread_cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto start = thread_cpu();
  EXPECT_FALSE(text_looks_secret(many));
  EXPECT_LT(thread_cpu() - start, std::chrono::seconds(2));
}

TEST(SecretText, ProjectFileWanted) {
  struct Case {
    const char* path;
    uint64_t size;
    bool wanted;
  } cases[] = {
      {"docs/guide.md", 1000, true},
      {"docs/guide.MD", 1000, true},
      {"node_modules/a/readme.md", 10, false},
      {"Node_Modules/a/readme.md", 10, true},
      {"README", 10, true},
      {"README.rst", 10, true},
      {"LICENSE.txt", 10, true},
      {".github/notes.md", 10, false},
      {"a/b/c/d/e/f/g/h/i.md", 10, false},
      {"a/b/c/d/e/f/g/h.md", 10, true},
      {"notes.md", 262145, false},
      {"notes.md", 262144, true},
      {"Makefile", 10, false},
      {"src/.env.md", 10, false},
      {"config/secrets.json", 10, false},
      {"package-lock.json", 10, false},
      {"app.min.js", 10, false},
      {"Obj/x.cs", 10, false},
      {"", 10, false},
  };
  for (const Case& c : cases) EXPECT_EQ(project_file_wanted(c.path, c.size), c.wanted) << c.path;
}

}  // namespace
}  // namespace tv
