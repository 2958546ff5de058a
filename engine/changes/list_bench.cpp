// Time of the changes of a session that wrote 400 files in a git repository: 200 changed,
// 100 new and not yet added, 100 deleted, compared against the commit before the session.
// Not part of the tests:
//   cmake --build build --target changes_list_bench && ./build/tests/changes_list_bench [runs]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/changes/session_changes.h"
#include "engine/store/project_keys.h"
#include "engine/store/db.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void bench_write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool bench_git(const std::string& folder, const std::string& args) {
  const std::string cmd = "cd '" + folder +
                          "' && GIT_AUTHOR_DATE=2026-01-01T10:00:00Z GIT_COMMITTER_DATE=2026-01-01T10:00:00Z git -c user.name=b "
                          "-c user.email=b@example.invalid -c commit.gpgsign=false " +
                          args + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char tmpl[] = "/tmp/changes-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl, proj = root + "/proj";
  fs::create_directories(proj + "/src");
  std::string body;
  for (int l = 0; l < 200; ++l) body += "line " + std::to_string(l) + " of a source file\n";
  for (int i = 0; i < 300; ++i) bench_write(proj + "/src/f" + std::to_string(i) + ".txt", body);
  if (!bench_git(proj, "init -q") || !bench_git(proj, "add -A") || !bench_git(proj, "commit -q -m base")) return 1;
  auto db = tv::db_open(root + "/tollivane.db");
  if (!db) return 1;
  {
    auto c = (*db)->lock();
    (void)c->run("INSERT INTO projects(id, path, path_key, name, created_at) VALUES(1, ?1, ?2, 'p', 'x')", proj, tv::project_path_key(proj));
    (void)c->run("INSERT INTO sessions(id, provider, native_id, project_id, file_path, file_key, started_at) "
                 "VALUES('claude:b', 'claude', 'b', 1, ?1, ?1, '2026-01-01T11:00:00.000Z')",
                 root + "/log.jsonl");
    for (int i = 0; i < 400; ++i) {
      const std::string f = proj + "/src/f" + std::to_string(i) + ".txt";
      if (i < 200) bench_write(f, "changed\n" + body + "added\n");
      if (i >= 200 && i < 300) fs::remove(f);
      if (i >= 300) bench_write(f, body);
      (void)c->run("INSERT INTO file_writes(session_id, path, path_key, tool, ts) VALUES('claude:b', ?1, ?2, 'Edit', '2026-01-01T11:30:00Z')",
                   f, tv::project_path_key(f));
    }
  }
  std::vector<double> ms;
  size_t files = 0;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    auto got = tv::session_changes_list(**db, "claude:b");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!got || !*got) return 1;
    files = static_cast<size_t>(std::count(got->value().begin(), got->value().end(), '{')) - 1;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("session_changes, 400 written files in a git repository (%zu listed): median %.1f ms, best %.1f ms over %d runs\n", files,
              ms[ms.size() / 2], ms.front(), runs);
  fs::remove_all(root);
  return 0;
}
