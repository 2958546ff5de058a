// Test support of the changes tests: a real database in a temporary folder holding one
// project and one session, with helpers that record the session's writes and edit steps
// and run git in a test repository.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/store/project_keys.h"
#include "engine/store/db.h"
#include "tests/support/temp_dir.h"

namespace tv::test {

class ChangesSession : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db_open(dir.file("tollivane.db"));
    ASSERT_TRUE(opened) << opened.error().display();
    db = *opened;
    std::filesystem::create_directories(project());
  }

  std::string project() const { return dir.file("proj"); }
  std::string at(const std::string& rel) const { return project() + "/" + rel; }

  /// The project and the session "claude:s1" reading its transcript from `log`.
  void session_make(std::optional<std::string> started_at, const std::string& provider = "claude") {
    auto c = db->lock();
    ASSERT_TRUE(c->run("INSERT INTO projects(id, path, path_key, name, created_at) VALUES(1, ?1, ?2, 'p', 'x')", project(),
                       project_path_key(project())));
    ASSERT_TRUE(c->run("INSERT INTO sessions(id, provider, native_id, project_id, file_path, file_key, started_at) "
                       "VALUES('claude:s1', ?1, 's1', 1, ?2, ?2, ?3)",
                       provider, dir.file("log.jsonl"), started_at));
  }

  void write_record(const std::string& path, const std::string& ts) {
    auto c = db->lock();
    ASSERT_TRUE(c->run("INSERT INTO file_writes(session_id, path, path_key, tool, ts) VALUES('claude:s1', ?1, ?2, 'Write', ?3)", path,
                       project_path_key(path), ts));
  }

  void step_record(const std::string& detail, int64_t added, int64_t removed, int failed = 0) {
    auto c = db->lock();
    ASSERT_TRUE(c->run("INSERT INTO steps(session_id, after_seq, kind, name, detail, added, removed, failed) "
                       "VALUES('claude:s1', 0, 'edit', 'Edit', ?1, ?2, ?3, ?4)",
                       detail, added, removed, failed));
  }

  /// Runs git in the project folder with a fixed author and dates; fails the test on error.
  void git(const std::string& args, const std::string& date = "2026-01-01T10:00:00Z") {
    const std::string cmd = "cd '" + project() + "' && GIT_AUTHOR_DATE=" + date + " GIT_COMMITTER_DATE=" + date +
                            " git -c user.name=t -c user.email=t@example.invalid -c init.defaultBranch=main -c commit.gpgsign=false " + args +
                            " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  TempDir dir;
  std::shared_ptr<Db> db;
};

}  // namespace tv::test
