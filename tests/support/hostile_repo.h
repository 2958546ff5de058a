// Test support: a git repository whose configuration and attributes name a program for
// everything git can be made to run on its own (clean, smudge and process filters, a
// textconv, an external diff in two forms, the file-system monitor, hooks). Each program
// writes a marker file named after its role into a folder outside the repository, so a
// test sees exactly what ran.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "tests/support/temp_dir.h"

namespace tv::test {

/// The marker names the plain git commands of hostile_repo_plain_marks write together.
inline const std::set<std::string> kHostileMarks{"clean",    "smudge",  "process",  "textconv",
                                                 "external", "command", "fsmonitor", "hook-post-index-change"};

struct HostileRepo {
  std::string repo;     // the work tree
  std::string markers;  // where the programs leave their markers

  std::set<std::string> marks() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(markers, ec)) out.insert(e.path().filename().string());
    return out;
  }
  void marks_clear() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(markers, ec)) std::filesystem::remove(e.path(), ec);
  }
  /// Runs a shell line in the work tree; its exit status.
  int sh(const std::string& line) const { return std::system(("cd '" + repo + "' && " + line + " >/dev/null 2>&1").c_str()); }
};

/// b.txt and d.txt (which names no program) keep their bytes and sizes; only their times
/// move on, `seconds` from now, so git must read them again, and a git that may write
/// refreshes the index for d.txt (its hook runs then).
inline void hostile_repo_times_move(const HostileRepo& r, time_t seconds) {
  const timeval later[2] = {{::time(nullptr) + seconds, 0}, {::time(nullptr) + seconds, 0}};
  ::utimes((r.repo + "/b.txt").c_str(), later);
  ::utimes((r.repo + "/d.txt").c_str(), later);
}

/// Makes the repository at `repo` (created when missing) with a.txt, b.txt, c.txt and d.txt
/// committed at 2026-01-01T10:00:00Z by plain git, then arms it: the programs go into its
/// configuration and .gitattributes, a.txt and c.txt change (same sizes), and b.txt only
/// gets a later time, so git must read it to know whether it changed. `scratch` holds the
/// marker program, the hooks and the markers.
inline HostileRepo hostile_repo_make(const std::string& repo, const std::string& scratch) {
  namespace fs = std::filesystem;
  HostileRepo r{repo, scratch + "/markers"};
  fs::create_directories(repo);
  fs::create_directories(r.markers);
  fs::create_directories(scratch + "/hooks");
  const std::string mark = scratch + "/mark.sh";
  write_file(mark, "#!/bin/sh\ntouch '" + r.markers + "/'\"$1\"\ncase \"$1\" in textconv) cat \"$2\";; clean|smudge) cat;; *) exit 1;; esac\n");
  ::chmod(mark.c_str(), 0755);
  for (const char* hook : {"post-index-change", "pre-commit", "post-checkout", "reference-transaction", "pre-auto-gc"}) {
    const std::string h = scratch + "/hooks/" + hook;
    write_file(h, "#!/bin/sh\ntouch '" + r.markers + "/hook-" + hook + "'\n");
    ::chmod(h.c_str(), 0755);
  }
  write_file(repo + "/a.txt", "one\n");
  write_file(repo + "/b.txt", "two\n");
  write_file(repo + "/c.txt", "three\n");
  write_file(repo + "/d.txt", "four\n");
  const std::string id =
      "GIT_AUTHOR_DATE=2026-01-01T10:00:00Z GIT_COMMITTER_DATE=2026-01-01T10:00:00Z git -c user.name=t -c user.email=t@example.invalid "
      "-c init.defaultBranch=main -c commit.gpgsign=false ";
  if (r.sh(id + "init -q && " + id + "add -A && " + id + "commit -q -m base") != 0) std::abort();
  const std::string set = "git config ";
  const std::string armed = set + "filter.cl.clean '" + mark + " clean' && " + set + "filter.cl.smudge '" + mark + " smudge' && " +
                            set + "filter.pr.process '" + mark + " process' && " + set + "diff.tx.textconv '" + mark +
                            " textconv' && " + set + "diff.external '" + mark + " external' && " + set + "diff.ex.command '" + mark +
                            " command' && " + set + "core.fsmonitor '" + mark + " fsmonitor' && " + set + "core.hooksPath '" +
                            scratch + "/hooks'";
  if (r.sh(armed) != 0) std::abort();
  write_file(repo + "/.gitattributes", "a.txt filter=cl diff=tx\nb.txt filter=pr\nc.txt diff=ex\n");
  write_file(repo + "/a.txt", "ONE\n");
  write_file(repo + "/c.txt", "THREE\n");
  hostile_repo_times_move(r, 3600);
  return r;
}

/// What plain git commands (as a person would type them) run in the armed repository: the
/// markers they leave, cleared afterwards. Shows that the repository does run programs.
inline std::set<std::string> hostile_repo_plain_marks(const HostileRepo& r) {
  r.marks_clear();
  hostile_repo_times_move(r, 7200);
  (void)r.sh("git status --porcelain");
  (void)r.sh("git status --porcelain -- d.txt");  // writes the index: its hook runs
  (void)r.sh("git diff HEAD -- a.txt");
  (void)r.sh("git diff --no-ext-diff HEAD -- a.txt");
  (void)r.sh("git diff HEAD -- c.txt");
  auto out = r.marks();
  r.marks_clear();
  return out;
}

}  // namespace tv::test
