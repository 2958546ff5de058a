// The shell analysis judges where a command lands, not how it is spelled: every way Bash has
// of writing an outside place (braces, a leading "//", "/./", "/../", quotes, escapes, $'…',
// eval, a nested shell, an in-place editor) is found, and the in-project twin of each still
// passes as the plain command would.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/base/path_text.h"
#include "engine/permit/shell/test_verdict.h"
#include "engine/permit/shell/written.h"

namespace tv {
namespace {

using test::ShellProjectTest;

struct Case {
  std::string text;
  PermitKind kind;     // the kind the gate takes from the findings
  std::string landed;  // a noted path, as it lands (cleaned); empty for none expected
};

class ShellSpelling : public ShellProjectTest {
 protected:
  void expect_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      const ShellVerdict v = shell_command_findings(c.text, project_, ShellDialect::bash);
      std::vector<std::string> landed;
      for (const std::string& p : v.noted_paths) landed.push_back(path_clean(p));
      EXPECT_EQ(shell_flags_kind(v.flags), c.kind) << c.text << "  flags " << test::flags_text(v.flags);
      if (!c.landed.empty()) {
        EXPECT_NE(std::find(landed.begin(), landed.end(), c.landed), landed.end())
            << c.text << " does not note " << c.landed;
      }
    }
  }
};

TEST_F(ShellSpelling, OutsideDestructionIsFoundHoweverItIsWritten) {
  const PermitKind kDestroys = PermitKind::destructive;
  expect_cases({
      // Braces, as Bash expands them before the paths are judged.
      {"rm -rf {~,x}", kDestroys, "/home/ann"},
      {"rm -rf {/etc,/root}", kDestroys, "/root"},
      {"rm -rf /{etc,}", kDestroys, "/etc"},
      {"rm -rf /h{ome,}", kDestroys, "/home"},
      {"rm -rf {/srv/victim/a,x}", kDestroys, "/srv/victim/a"},
      {"rm -rf {a,{b,/srv/victim}}", kDestroys, "/srv/victim"},
      {"rm -rf /srv/victim/{1..3}", kDestroys, "/srv/victim/1"},
      {"rm -rf /srv/{a..c}", kDestroys, "/srv/a"},
      {"rm -rf {x,../../srv}", kDestroys, "/srv"},
      {"rm -rf x{,/../../../srv}", kDestroys, "/srv"},
      {"{rm,-rf,/srv/victim}", kDestroys, "/srv/victim"},
      {"rm -rf {$HOME,x}", kDestroys, ""},
      // A leading "//" is the root on Linux.
      {"rm -rf //srv/victim/b", kDestroys, "/srv/victim/b"},
      {"rm -rf //home", kDestroys, "/home"},
      {"rm -rf ///etc", kDestroys, "/etc"},
      {"rm -rf //projects/app/../../srv", kDestroys, "/srv"},
      // Steps and separators that land elsewhere.
      {"rm -rf /./srv/victim", kDestroys, "/srv/victim"},
      {"rm -rf /projects/app/../../srv", kDestroys, "/srv"},
      {"rm -rf ./../../srv", kDestroys, "/srv"},
      {"rm -rf ../app2", kDestroys, "/projects/app2"},
      {"rm -rf x/../../app2", kDestroys, "/projects/app2"},
      {"rm -rf /srv/victim/", kDestroys, "/srv/victim"},
      {"rm -rf /srv/victim//", kDestroys, "/srv/victim"},
      // Quotes, escapes and ANSI-C quoting.
      {"rm -rf \"/srv/victim\"", kDestroys, "/srv/victim"},
      {"rm -rf '/srv'/victim", kDestroys, "/srv/victim"},
      {"rm -rf /s\"rv\"/vic'tim'", kDestroys, "/srv/victim"},
      {"rm -rf \\/srv/victim", kDestroys, ""},
      {"rm -rf $'/srv/victim'", kDestroys, "/srv/victim"},
      {"rm -rf $'\\x2fsrv/victim'", kDestroys, "/srv/victim"},
      {"rm -rf $'\\057srv'/victim", kDestroys, "/srv/victim"},
      {"\\rm -rf /srv/victim", kDestroys, "/srv/victim"},
      {"rm -rf .\\./.\\./srv", kDestroys, "/srv"},  // Bash reads .\. as ..
      // Evaluated text and nested shells.
      {"eval rm -rf /srv/victim", kDestroys, "/srv/victim"},
      {"eval eval rm -rf /srv/victim", kDestroys, "/srv/victim"},
      {"eval 'rm -rf {/srv/victim,x}'", kDestroys, "/srv/victim"},
      {"bash -c 'rm -rf //srv/victim'", kDestroys, "/srv/victim"},
      {"sh -c \"eval rm -rf /srv/victim\"", kDestroys, "/srv/victim"},
  });
}

TEST_F(ShellSpelling, InPlaceEditorsWriteTheFilesTheyName) {
  const PermitKind kOutside = PermitKind::command_outside;
  expect_cases({
      {"sed -i s/a/b/ /etc/hosts", kOutside, "/etc/hosts"},
      {"sed -i.bak -e s/a/b/ /etc/hosts", kOutside, "/etc/hosts"},
      {"sed -i.bak s/a/b/ /etc/hosts", kOutside, "/etc/hosts"},
      {"sed --in-place s/a/b/ /etc/hosts", kOutside, "/etc/hosts"},
      {"sed --in-place=.bak 's/a/b/' //etc/hosts", kOutside, "/etc/hosts"},
      {"sed -ni 's/a/b/p' src/x.txt /etc/hosts", kOutside, "/etc/hosts"},
      {"perl -i -pe 's/a/b/' /etc/hosts", kOutside, "/etc/hosts"},
      {"perl -pi -e 's/a/b/' /etc/hosts", kOutside, "/etc/hosts"},
      {"perl -i.bak -p -e 's/a/b/' /etc/{hosts,passwd}", kOutside, "/etc/passwd"},
      {"ruby -i -pe '$_.upcase!' /etc/hosts", kOutside, "/etc/hosts"},
  });
}

TEST_F(ShellSpelling, InProjectTwinsStillPass) {
  const PermitKind kDeletes = PermitKind::delete_inside;
  const PermitKind kInside = PermitKind::command_inside;
  expect_cases({
      {"rm -rf {a,b}", kDeletes, ""},
      {"rm -rf x{1..3}", kDeletes, ""},
      {"rm -rf {a,{b,c/d}}", kDeletes, ""},
      {"rm -rf build/{a..c}", kDeletes, ""},
      {"rm -rf /projects/app/{a,b}", kDeletes, ""},
      {"rm -rf ./x/../y", kDeletes, ""},
      {"rm -rf //projects/app/x", kDeletes, ""},
      {"rm -rf /projects/app/./x/", kDeletes, ""},
      {"rm -rf \"{/etc,x}\"", kDeletes, ""},
      {"rm -rf '{~,x}'", kDeletes, ""},
      {"rm -rf x/{,y/}../z", kDeletes, ""},
      {"rm -rf $'build'", kDeletes, ""},
      {"rm -rf build\\.old", kDeletes, ""},
      {"cmd /c \"rd /s /q build\\x\"", kDeletes, ""},
      {"bash -c 'rm -rf build/{a,b}'", kDeletes, ""},
      {"echo {1..100}", kInside, ""},
      {"mkdir -p src/{a,b}/{c,d}", kInside, ""},
      {"sed -i s/a/b/ src/x.txt", kInside, ""},
      {"sed -n 's/a/b/p' /projects/app/x.txt", kInside, ""},
      {"perl -pi -e 's/a/b/' src/x.txt", kInside, ""},
      {"sed -i -e 's/a/b/' -- src/x.txt", kInside, ""},
  });
  // eval always counts as working outside (it runs text the check only reads), but it no
  // longer deletes outside when what it runs stays inside.
  EXPECT_EQ(shell_flags_kind(shell_command_findings("eval rm -rf build", project_, ShellDialect::bash).flags),
            PermitKind::command_outside);
}

TEST_F(ShellSpelling, TooLargeOrTooDeepIsTheWorstUnknown) {
  std::string evals;
  for (int k = 0; k < 40; ++k) evals += "eval ";
  std::string groups = "rm -rf build/";
  for (int k = 0; k < 13; ++k) groups += "{a,b}";
  for (const std::string& text : {evals + "ls", groups, std::string("touch x{1..99999}")}) {
    const ShellFlags f = shell_command_findings(text, project_, ShellDialect::bash).flags;
    EXPECT_TRUE(f.deletes_outside && f.works_outside) << text.substr(0, 40) << " " << test::flags_text(f);
  }
}

TEST_F(ShellSpelling, WrittenAndDeletedPathsFollowTheSameSpelling) {
  EXPECT_EQ(shell_deleted_paths("rm -rf {/srv/a,x} //srv/b", false, "/projects/app"),
            (std::vector<std::string>{"/srv/a", "/projects/app/x", "/srv/b"}));
  EXPECT_EQ(shell_written_paths("perl -pi -e 's/a/b/' /etc/hosts src/{a,b}.txt", false, "/projects/app"),
            (std::vector<std::string>{"/etc/hosts", "/projects/app/src/a.txt", "/projects/app/src/b.txt"}));
  EXPECT_EQ(shell_written_paths("sed --in-place=.bak -e s/a/b/ /etc/hosts; sed -n p /etc/passwd", false, "/p"),
            (std::vector<std::string>{"/etc/hosts"}));
  EXPECT_EQ(shell_written_paths("ruby -i -pe '$_.upcase!' a.txt", false, "/p"), (std::vector<std::string>{"/p/a.txt"}));
  // PowerShell has no brace expansion: the word is a name.
  EXPECT_EQ(shell_deleted_paths("Remove-Item {a,b}", true, "/p"), (std::vector<std::string>{"/p/{a,b}"}));
}

}  // namespace
}  // namespace tv
