#include "engine/changes/session_changes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "engine/base/json.h"
#include "engine/changes/session_fixture.h"
#include "tests/support/hostile_repo.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

class SessionChanges : public test::ChangesSession {
 protected:
  Json list() {
    auto got = session_changes_list(*db, "claude:s1");
    EXPECT_TRUE(got);
    if (!got || !*got) return Json();
    return Json::parse(**got);
  }
  Json diff(const std::string& path) {
    auto got = session_change_diff(*db, "claude:s1", path);
    EXPECT_TRUE(got);
    if (!got || got->kind != FileChangeOutcome::Kind::answer) return Json();
    return Json::parse(got->json);
  }
  // A repository whose first commit (10:00) holds the files; the session starts at 11:00.
  std::string repo_with(const std::vector<std::pair<std::string, std::string>>& files) {
    git("init -q");
    for (const auto& [name, text] : files) {
      fs::create_directories(fs::path(at(name)).parent_path());
      test::write_file(at(name), text);
    }
    git("add -A");
    git("commit -q -m base");
    std::string head = git_head();
    session_make("2026-01-01T11:00:00.000Z");
    return head;
  }
  std::string git_head() {
    std::string out = dir.file("head.txt");
    git("rev-parse HEAD > '" + out + "' 2>&1; true");
    std::string h = test::read_file(out);
    while (!h.empty() && h.back() == '\n') h.pop_back();
    return h;
  }
};

Json file_of(const Json& answer, const std::string& name) {
  for (const auto& f : answer["files"])
    if (f["name"] == name) return f;
  return Json();
}

TEST_F(SessionChanges, InARepositoryAgainstTheCommitBeforeTheSession) {
  const std::string base = repo_with({{"changed.txt", "a\nb\nc\n"}, {"deleted.txt", "x\ny\n"}, {"same.txt", "s\n"}, {"bin.dat", std::string("\0\1\2", 3)}});
  // A commit after the session began is not the base.
  test::write_file(at("changed.txt"), "a\nB\nc\nd\n");
  git("commit -q -am later", "2026-01-01T12:00:00Z");
  fs::remove(at("deleted.txt"));
  test::write_file(at("same.txt"), "s\n");
  test::write_file(at("bin.dat"), std::string("\0\1\3", 3));
  fs::create_directories(at("src"));
  test::write_file(at("src/new.txt"), "1\n2\n3\n");
  test::write_file(at("big.txt"), std::string(2097153, 'x'));
  for (const char* f : {"changed.txt", "deleted.txt", "same.txt", "bin.dat", "src/new.txt", "big.txt", "ghost.txt"})
    write_record(at(f), "2026-01-01T11:30:00Z");
  write_record("src/new.txt", "2026-01-01T11:31:00Z");  // the same file written relative: listed once

  Json got = list();
  EXPECT_EQ(got["folder"], project());
  EXPECT_EQ(got["git"], true);
  EXPECT_EQ(got["base"], base);
  EXPECT_EQ(got["more"], 0);
  ASSERT_EQ(got["files"].size(), 5u) << got.dump();
  EXPECT_EQ(got["files"][0], (Json{{"path", at("changed.txt")}, {"name", "changed.txt"}, {"kind", "changed"}, {"added", 2}, {"removed", 1},
                                   {"binary", false}, {"source", "git"}}));
  EXPECT_EQ(file_of(got, "deleted.txt")["kind"], "deleted");
  EXPECT_EQ(file_of(got, "deleted.txt")["removed"], 2);
  EXPECT_EQ(file_of(got, "bin.dat")["added"], nullptr);
  EXPECT_EQ(file_of(got, "bin.dat")["binary"], true);
  EXPECT_EQ(file_of(got, "src/new.txt"), (Json{{"path", at("src/new.txt")}, {"name", "src/new.txt"}, {"kind", "new"}, {"added", 3},
                                               {"removed", 0}, {"binary", false}, {"source", "git"}}));
  EXPECT_EQ(file_of(got, "big.txt")["binary"], true);
  EXPECT_EQ(file_of(got, "big.txt")["added"], nullptr);
  EXPECT_TRUE(file_of(got, "same.txt").is_null());
  EXPECT_TRUE(file_of(got, "ghost.txt").is_null());

  // One file's diff, against the same base.
  Json d = diff("changed.txt");
  EXPECT_EQ(d["kind"], "changed");
  EXPECT_EQ(d["source"], "git");
  EXPECT_EQ(d["whole"], true);
  EXPECT_NE(d["diff"].get<std::string>().find("-b\n+B\n"), std::string::npos) << d.dump();
  EXPECT_EQ(diff(at("same.txt"))["kind"], "same");
  EXPECT_EQ(diff(at("same.txt"))["diff"], "");
  EXPECT_EQ(diff(at("ghost.txt"))["kind"], "gone");
  Json b = diff("bin.dat");
  EXPECT_EQ(b["binary"], true);
  EXPECT_EQ(b["diff"], "");
  EXPECT_EQ(diff("src/new.txt")["diff"], "--- /dev/null\n+++ b/src/new.txt\n@@ -0,0 +1,3 @@\n+1\n+2\n+3\n");
  EXPECT_EQ(diff("src/new.txt")["lines"], 6);
  EXPECT_EQ(diff("deleted.txt")["kind"], "deleted");

  auto unknown = session_change_diff(*db, "claude:s1", "nowhere.txt");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->kind, FileChangeOutcome::Kind::unknown);
  auto no_session = session_change_diff(*db, "claude:none", "changed.txt");
  ASSERT_TRUE(no_session);
  EXPECT_EQ(no_session->kind, FileChangeOutcome::Kind::no_session);
  auto none = session_changes_list(*db, "claude:none");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(SessionChanges, FourHundredFilesAtMost) {
  repo_with({{"keep.txt", "k\n"}});
  for (int i = 0; i < 401; ++i) {
    const std::string f = "gen/f" + std::to_string(i) + ".txt";
    fs::create_directories(at("gen"));
    test::write_file(at(f), "line\n");
    write_record(at(f), "2026-01-01T11:30:00Z");
  }
  Json got = list();
  EXPECT_EQ(got["files"].size(), 400u);
  EXPECT_EQ(got["more"], 1);
  EXPECT_EQ(got["files"][399]["added"], 1);
  {
    auto c = db->lock();
    ASSERT_TRUE(c->run("DELETE FROM file_writes WHERE id = (SELECT MAX(id) FROM file_writes)"));
  }
  got = list();
  EXPECT_EQ(got["files"].size(), 400u);
  EXPECT_EQ(got["more"], 0);
}

TEST_F(SessionChanges, BaseIsTheEmptyTreeBeforeTheFirstCommitOrHeadWithoutAStart) {
  git("init -q");
  test::write_file(at("a.txt"), "a\n");
  git("add -A");
  git("commit -q -m first", "2026-01-01T12:00:00Z");
  session_make("2026-01-01T11:00:00.000Z");
  write_record(at("a.txt"), "2026-01-01T11:30:00Z");
  Json got = list();
  EXPECT_EQ(got["git"], true);
  EXPECT_EQ(got["base"], nullptr);
  ASSERT_EQ(got["files"].size(), 1u);
  EXPECT_EQ(got["files"][0]["kind"], "new");
  {
    auto c = db->lock();
    ASSERT_TRUE(c->run("UPDATE sessions SET started_at = NULL"));
  }
  got = list();
  EXPECT_EQ(got["base"].get<std::string>().size(), 40u);
  EXPECT_TRUE(got["files"].empty());
}

TEST_F(SessionChanges, DiffOfOneFileIsClippedAt1200Lines) {
  std::string before, after;
  for (int i = 0; i < 1500; ++i) before += "l" + std::to_string(i) + "\n";
  repo_with({{"long.txt", before}, {"exact.txt", "x\n"}});
  test::write_file(at("long.txt"), "");
  write_record(at("long.txt"), "2026-01-01T11:30:00Z");
  Json d = diff("long.txt");
  EXPECT_EQ(d["lines"], 1200);
  EXPECT_EQ(d["cut"], true);
  auto clip = diff_clip(std::string(1200, '\n'), true);
  EXPECT_EQ(clip.lines, 1200);
  EXPECT_FALSE(clip.cut);
  EXPECT_TRUE(diff_clip("a\nb", false).cut);
  EXPECT_EQ(diff_clip("a\nb", true).lines, 2);
  auto bytes = diff_clip(std::string(163840, 'x') + "\n", true);
  EXPECT_EQ(bytes.lines, 0);
  EXPECT_TRUE(bytes.cut);
}

std::string edit_line(const std::string& id, const std::string& name, const Json& input) {
  return Json{{"type", "assistant"},
              {"message", {{"content", Json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}})}}}}
             .dump() + "\n";
}

TEST_F(SessionChanges, OutsideARepositoryFromTheSessionsRecord) {
  session_make("2026-01-01T11:00:00.000Z");
  std::string t;
  t += edit_line("e1", "Edit", {{"file_path", at("edited.txt")}, {"old_string", "two\n"}, {"new_string", "TWO\nmore\n"}});
  t += edit_line("e2", "Edit", {{"file_path", at("back.txt")}, {"old_string", "a"}, {"new_string", "b"}});
  t += edit_line("e3", "Edit", {{"file_path", at("back.txt")}, {"old_string", "b"}, {"new_string", "a"}});
  t += edit_line("e4", "Edit", {{"file_path", at("stepped.txt")}, {"old_string", "gone"}, {"new_string", ""}});
  // A write without a record of the text before cannot be undone: only the edits are shown.
  t += edit_line("e5", "Write", {{"file_path", at("one.txt")}, {"content", "a\nb\nx\n"}});
  t += edit_line("e6", "Edit", {{"file_path", at("one.txt")}, {"old_string", "x"}, {"new_string", "y"}});
  test::write_file(dir.file("log.jsonl"), t);
  test::write_file(at("edited.txt"), "one\nTWO\nmore\nthree\n");
  test::write_file(at("back.txt"), "a");
  test::write_file(at("stepped.txt"), "left");
  test::write_file(at("one.txt"), "a\nb\ny\n");
  for (const char* f : {"edited.txt", "back.txt", "stepped.txt", "one.txt", "unknown.txt"}) write_record(at(f), "2026-01-01T11:30:00Z");
  step_record(at("stepped.txt"), 0, 1);
  step_record(at("stepped.txt"), 2, 3);
  step_record(at("stepped.txt"), 50, 50, 1);  // failed: not counted

  Json got = list();
  EXPECT_EQ(got["git"], false);
  EXPECT_EQ(got["base"], nullptr);
  EXPECT_EQ(file_of(got, "edited.txt"), (Json{{"path", at("edited.txt")}, {"name", "edited.txt"}, {"kind", "changed"}, {"added", 2},
                                              {"removed", 1}, {"binary", false}, {"source", "session"}}));
  EXPECT_TRUE(file_of(got, "back.txt").is_null());
  EXPECT_EQ(file_of(got, "stepped.txt")["added"], 2);
  EXPECT_EQ(file_of(got, "stepped.txt")["removed"], 4);
  EXPECT_EQ(file_of(got, "unknown.txt")["kind"], "deleted");
  EXPECT_EQ(file_of(got, "unknown.txt")["added"], nullptr);
  EXPECT_EQ(file_of(got, "unknown.txt")["binary"], false);

  Json d = diff("edited.txt");
  EXPECT_EQ(d["diff"], "--- a/edited.txt\n+++ b/edited.txt\n@@ -1,3 +1,4 @@\n one\n-two\n+TWO\n+more\n three\n");
  EXPECT_EQ(d["source"], "session");
  EXPECT_EQ(d["whole"], true);
  EXPECT_EQ(diff("back.txt")["kind"], "same");
  Json one = diff("one.txt");
  EXPECT_EQ(one["diff"], "--- a/one.txt\n+++ b/one.txt\n@@ -0,0 +1,3 @@\n+a\n+b\n+x\n@@ -3,1 +3,1 @@\n-x\n+y\n");
  EXPECT_EQ(one["kind"], "changed");
  EXPECT_EQ(one["whole"], false);
  Json u = diff("unknown.txt");
  EXPECT_EQ(u["kind"], "deleted");
  EXPECT_EQ(u["whole"], false);
  EXPECT_EQ(u["diff"], "");
}

TEST(EditListDiff, PlacesEachReplacementWhereItsNewTextStands) {
  const EditOp op = edit_replace("x", "y");
  EXPECT_EQ(edit_list_diff("f.txt", std::string("a\nb\ny\n"), {op}), "--- a/f.txt\n+++ b/f.txt\n@@ -3,1 +3,1 @@\n-x\n+y\n");
  EXPECT_EQ(edit_list_diff("f.txt", std::string("a\nb\n"), {op}), "--- a/f.txt\n+++ b/f.txt\n@@ -1,1 +1,1 @@\n-x\n+y\n");
  EXPECT_EQ(edit_list_diff("g", std::nullopt, {edit_write("p\r\nq\n"), edit_remove()}), "--- a/g\n+++ b/g\n@@ -0,0 +1,2 @@\n+p\n+q\n");
}

TEST_F(SessionChanges, ListAndDiffsRunNothingTheRepositoryConfigures) {
  const auto repo = test::hostile_repo_make(project(), dir.file("scratch"));
  session_make("2026-01-01T11:00:00.000Z");
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) write_record(at(f), "2026-01-01T11:30:00Z");
  Json got = list();
  EXPECT_EQ(file_of(got, "a.txt")["kind"], "changed") << got.dump();
  EXPECT_EQ(file_of(got, "c.txt")["added"], 1) << got.dump();
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) (void)diff(f);
  EXPECT_NE(diff("c.txt")["diff"].get<std::string>().find("-three\n+THREE\n"), std::string::npos);
  EXPECT_EQ(repo.marks(), std::set<std::string>{});
  EXPECT_EQ(test::hostile_repo_plain_marks(repo), test::kHostileMarks);
}

}  // namespace
}  // namespace tv
