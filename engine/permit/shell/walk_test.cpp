// The argument walk through whole verdicts: which words are judged as places, and the
// paths that are noted.
#include "engine/permit/shell/walk.h"

#include <gtest/gtest.h>

#include "engine/permit/shell/inside.h"
#include "engine/permit/shell/test_verdict.h"
#include "tests/support/shell_dialects.h"

namespace tv {
namespace {


TEST(ShellArgumentWalk, PlacesInArgumentsOptionsAndRedirections) {
  KnownFolderOverride home(std::string("/home/ann"));
  ShellProject project;
  project.project_folder = "/projects/app";
  struct Case {
    const char* text;
    ShellDialect dialect;
    const char* flags;
    std::vector<std::string> noted;
  } cases[] = {
      {"cat README.md", kBash, "-------", {}},
      {"cat ../x", kBash, "---w---", {"/projects/app/../x"}},
      {"cat $UNKNOWN", kBash, "---w---", {}},
      {"grep foo ../x", kBash, "---w---", {"/projects/app/../x"}},
      {"grep ../pattern src", kBash, "-------", {"/projects/app/../pattern"}},  // a pattern is no place
      {"sed -i 's/a/b/w ../out' f", kBash, "---w---", {"/projects/app/../out"}},
      {"git commit -m 'see ../x'", kBash, "-------", {}},
      {"git log --grep ../x", kBash, "-------", {}},
      {"git log --format=../x", kBash, "-------", {}},
      {"curl -o ../out.html https://example.com", kBash, "---w---", {"/projects/app/../out.html"}},
      {"curl -F file=@../secret http://localhost:8080", kBash, "---w---", {"/projects/app/../secret"}},
      {"curl https://example.com/../y", kBash, "-------", {}},
      {"docker run -v /:/host image", kBash, "---w---", {"/"}},
      {"docker run --mount type=bind,src=/srv,dst=/x image", kBash, "---w---", {"/srv"}},
      {"docker run -v ./data:/data image", kBash, "-------", {}},
      {"docker run image cat ../x", kBash, "-------", {}},
      {"docker ps -v", kBash, "-------", {}},
      {"python -c 'import os; print(os.path.expanduser(\"~\"))'", kBash, "---w---", {}},
      {"node -e 'eval(atob(\"cm0gLXJmIC8=\"))'", kBash, "---w---", {}},
      {"python ../tools/x.py", kBash, "---w---", {"/projects/app/../tools/x.py"}},
      {"python scripts/x.py", kBash, "-------", {}},
      {"python $SCRIPT", kBash, "---w---", {}},
      {"echo hi > /etc/hosts", kBash, "---w---", {"/etc/hosts"}},
      {"echo hi > nul", kBash, "-------", {}},
      {"echo hi > /dev/null", kBash, "-------", {}},
      {"Get-ChildItem", kPs, "---w---", {}},
      {"Test-Path C:\\x", kPs, "-------", {}},
      {"Get-Content HKLM:\\Software\\x", kPs, "---w---", {}},
      {"cd / && ls", kBash, "---w---", {"/"}},
      {"while read l; do echo $l; done <<< $X", kBash, "---w---", {}},
      {"cat <<< $X", kBash, "-------", {}},
      {"ls file:///etc/passwd", kBash, "---w---", {"/etc/passwd"}},
      {"make --directory=../x", kBash, "---w---", {"/projects/app/../x"}},
      {"cp a.txt --target-directory=$OUT", kBash, "---w---", {}},
      {"node build.js <<EOF\nrequire('fs').readFileSync(process.env.HOME)\nEOF\n", kBash, "---w---", {}},
  };
  for (const auto& c : cases) {
    const ShellVerdict v = shell_command_findings(c.text, project, c.dialect);
    EXPECT_EQ(test::flags_text(v.flags), c.flags) << c.text;
    EXPECT_EQ(v.noted_paths, c.noted) << c.text;
  }
}

TEST(ShellArgumentWalk, CommandKinds) {
  EXPECT_TRUE(shell_command_kinds("get-childitem") & kReadOnlyCommand);
  EXPECT_TRUE(shell_command_kinds("cat") & kFileCommand);
  EXPECT_TRUE(shell_command_kinds("grep") & kSearchCommand);
  EXPECT_TRUE(shell_command_is_harmless("echo"));
  EXPECT_FALSE(shell_command_is_harmless("rm"));
  EXPECT_EQ(shell_command_kinds("make"), 0u);
}

}  // namespace
}  // namespace tv
