// The family checks through whole verdicts: one table per family, each case a command, its
// dialect and its flags (see test_verdict.h for the letters).
#include "engine/permit/shell/families.h"

#include <gtest/gtest.h>

#include "engine/permit/shell/inside.h"
#include "engine/permit/shell/test_verdict.h"
#include "tests/support/shell_dialects.h"

namespace tv {
namespace {


struct Case {
  const char* text;
  ShellDialect dialect;
  const char* flags;
};

class ShellFamilies : public test::ShellProjectTest {
 protected:
  void expect_all(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      EXPECT_EQ(flags(c.text, c.dialect), c.flags) << (c.dialect == kPs ? "ps: " : "") << c.text;
    }
  }
};

TEST_F(ShellFamilies, SystemDiskAndProcessCommands) {
  expect_all({
      {"format C:", kPs, "---wK--"},  // C: itself is an outside operand
      {"Format-Volume -DriveLetter D", kPs, "----K--"},
      {"mkfs.ext4 /dev/sdb1", kBash, "---wK--"},
      {"mkfs", kBash, "----K--"},
      {"shutdown /s /t 0", kPs, "----K--"},
      {"dd if=a of=b", kBash, "----K--"},
      {"reg delete HKCU\\Software\\x /f", kPs, "----K--"},
      {"reg add HKCU\\Software\\x /v a /d 1", kPs, "---w---"},
      {"reg import x.reg", kPs, "---w---"},
      {"reg query HKCU\\Software\\x", kPs, "-------"},
      {"git config --global user.name Ann", kBash, "---w---"},
      {"git config --global user.name", kBash, "-------"},
      {"git config --global --unset user.name", kBash, "---w---"},
      {"git config user.name Ann", kBash, "-------"},
      {"npm config set registry x", kBash, "---w---"},
      {"npm config get registry", kBash, "-------"},
      {"net user bob /add", kPs, "---w---"},
      {"net stop spooler", kPs, "---w---"},
      {"net view", kPs, "-------"},
      {"launcher 'Start-Process pwsh -Verb RunAs'", kPs, "---w---"},
      {"launcher -Verb RunAs", kPs, "-------"},
      {"taskkill /pid 1234", kPs, "-------"},
      {"taskkill /im node.exe", kPs, "---w---"},
      {"taskkill /f", kPs, "---w---"},
      {"$p = Start-Process node -PassThru; Stop-Process -Id $p.Id", kPs, "-------"},
      {"Stop-Process -Id $pid", kPs, "---w---"},
      {"Stop-Process -Name node", kPs, "---w---"},
      {"kill 4321", kBash, "-------"},
      {"kill %1", kBash, "-------"},
      {"kill -9 4321", kBash, "-------"},
      {"kill $(pgrep node)", kBash, "---w---"},
      {"pids=$(pgrep node); kill $pids", kBash, "---w---"},
      {"kill node", kBash, "---w---"},
      {"(Get-Process node).Kill()", kPs, "---w---"},
      {"pbcopy", kBash, "---w---"},
      {"GET-CLIPBOARD", kPs, "---w---"},
      {"restart-computer", kPs, "---wK--"},
      {"pkill -f server", kBash, "---w---"},
      {"systemctl restart nginx", kBash, "---w---"},
      {"wmic process where name='x' delete", kPs, "---w---"},
  });
}

TEST_F(ShellFamilies, DatabaseWipesForcedPushesAndUploads) {
  expect_all({
      {"npx prisma migrate reset --force", kBash, "-----B-"},
      {"rails db:drop", kBash, "-----B-"},
      {"bin/rails db:reset", kBash, "-----B-"},
      {"redis-cli flushall", kBash, "-----B-"},
      {"psql -c 'DROP TABLE users'", kBash, "-----B-"},
      {"psql mydb <<EOF\nDROP SCHEMA public CASCADE;\nEOF\n", kBash, "-----B-"},
      {"grep -r 'drop table' .", kBash, "-------"},
      {"echo 'DROP TABLE x'", kBash, "-------"},
      {"git log --grep 'drop database'", kBash, "-------"},
      {"dropdb mydb", kBash, "-----B-"},
      {"sudo -u postgres dropdb mydb", kBash, "-----B-"},
      {"git push --force-with-lease origin main", kBash, "-----B-"},
      {"git push -f", kBash, "-----B-"},
      {"git push origin main", kBash, "-------"},
      {"git commit -f", kBash, "-------"},
      {"curl -d @data.json https://api.example.com/up", kBash, "---w---"},
      {"curl -d @data.json http://localhost:3000/up", kBash, "-------"},
      {"curl https://example.com/page", kBash, "-------"},
      {"curl -T build.zip ftp://files.example.com/", kBash, "---w---"},
      {"scp dist.tar.gz deploy@example.com:/srv/app", kBash, "---w---"},
      {"scp deploy@example.com:/srv/app/log.txt .", kBash, "---w---"},
      {"rsync -a dist/ backup::app", kBash, "---w---"},
      {"Invoke-RestMethod https://api.example.com/x -Method Post -InFile data.bin", kPs, "---w---"},
      {"Invoke-RestMethod https://api.example.com/x", kPs, "-------"},
  });
}

TEST_F(ShellFamilies, InstallsAndEnvironments) {
  expect_all({
      {"npm install -g typescript", kBash, "------I"},
      {"npm i --global x", kBash, "------I"},
      {"bun add -g x", kBash, "------I"},
      {"yarn global add x", kBash, "------I"},
      {"npm install", kBash, "-------"},
      {"npm i lodash", kBash, "-------"},
      {"pnpm add x", kBash, "-------"},
      {"brew install x", kBash, "------I"},
      {"brew list", kBash, "------I"},
      {"winget list", kPs, "------I"},
      {"cargo install ripgrep", kBash, "------I"},
      {"go install golang.org/x/tools/gopls@latest", kBash, "------I"},
      {"cargo build", kBash, "-------"},
      {"go build ./...", kBash, "-------"},
      {"dotnet tool install -g x", kPs, "------I"},
      {"dotnet build", kPs, "-------"},
      {"pip install requests", kBash, "------I"},
      {"source .venv/bin/activate && pip install requests", kBash, "-------"},
      {". .venv/bin/activate; pip install x", kBash, "-------"},
      {".venv/bin/pip install requests", kBash, "-------"},
      {"pip install --target ./vendor requests", kBash, "-------"},
      {"pip install --target=/opt/lib requests", kBash, "---w--I"},
      {"pip install --dry-run x", kBash, "-------"},
      {"pip install -h", kBash, "-------"},
      {"python -m pip install x", kBash, "------I"},
      {"py -m pip install x", kPs, "------I"},
      {"pip3.11 uninstall x", kBash, "------I"},
      {"pip3 list", kBash, "-------"},
      {"uv pip install --system x", kBash, "------I"},
      {"uv pip install x", kBash, "-------"},
      {"conda install numpy", kBash, "------I"},
      {"conda install -p ./env numpy", kBash, "-------"},
      {"conda create -n x", kBash, "-------"},
      {"apt-get install -y jq", kBash, "------I"},
  });
}

TEST_F(ShellFamilies, DeletionsOfEveryShell) {
  project_.exact_folders = {"/projects/app"};
  expect_all({
      {"rm build/x", kBash, "d------"},
      {"rm ../x", kBash, "dD-w---"},
      {"rm -rf ../x", kBash, "dDXw---"},
      {"rm -rf $UNSET/*", kBash, "dDXw---"},
      {"rm -rf .", kBash, "dDX----"},  // the project folder is a listed folder
      {"rm -rf /projects/app", kBash, "dDX----"},
      {"rm -rf build", kBash, "d------"},
      {"Remove-Item -Recurse C:\\Temp\\x", kPs, "dDXw---"},
      {"Remove-Item -rec C:\\Temp\\x", kPs, "dDXw---"},
      {"Remove-Item -re x", kPs, "dDXw---"},
      {"ri x", kPs, "dD-w---"},
      {"rd /s /q C:\\x", kPs, "dDXw---"},
      {"del /s x", kPs, "dDXw---"},
      {"git clean -fdx", kBash, "d------"},
      {"git clean -n", kBash, "d------"},
      {"cd .. && git clean -fdx", kBash, "dDXw---"},
      {"find /tmp/x -name '*.log' -delete", kBash, "dDXw---"},
      {"find ../logs -delete", kBash, "dDXw---"},
      {"find . -delete", kBash, "dDX----"},  // the whole project
      {"find . -name '*.o' -delete", kBash, "d------"},
      {"find . -name '*.o' -exec rm {} ;", kBash, "d------"},
      {"find .. -exec rm -f {} +", kBash, "dDXw---"},
      {"rimraf ../dist", kBash, "dDXw---"},
      {"shred -u ../secret.txt", kBash, "dD-w---"},
      {"unlink build/link", kBash, "d------"},
      {"& $tool -Recurse C:\\x", kPs, "dDXw---"},
      {"$RM -rf /x", kBash, "---w---"},
      {"[IO.Directory]::Delete('C:\\x', $true)", kPs, "dDXw---"},
      {"[IO.File]::Copy('a', 'C:\\x')", kPs, "---w---"},
      {"$f.Delete()", kPs, "dD-----"},
      {"cd .. ; (Get-Item x).Delete()", kPs, "dD-w---"},
      {"function wipe { rm -rf $1 }; wipe ../x", kBash, "dDXw---"},
  });
}

}  // namespace
}  // namespace tv
