#include "engine/sessions/instr_changes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "engine/store/project_keys.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

TEST(InstrFileKind, Table) {
  const std::string win = "C:\\Users\\a\\.claude";
  const std::string nix = "/home/a/.claude/";
  struct Row {
    std::string path;
    std::optional<std::string> folder;
    bool kind;
  };
  const Row rows[] = {
      {"C:\\Users\\a\\.claude\\projects\\x\\memory\\MEMORY.md", win, true},
      {"C:\\Users\\a\\.claude\\projects\\x\\notes.md", win, false},
      {"C:\\Users\\a\\.claude\\plugins\\p.md", win, false},
      {"C:\\Users\\a\\.claude\\CLAUDE.md", win, true},
      {"D:\\work\\app\\.claude\\agents\\a.md", win, true},
      {"D:\\work\\app\\AGENTS.md", win, true},
      {"D:\\work\\app\\README.md", win, false},
      {"c:/USERS/A/.CLAUDE/Settings.JSON", win, true},
      {"C:\\Users\\a\\.claude\\", win, false},
      {"/home/a/.claude/rules/go.md", nix, true},
      {"/home/a/.claude/settings.local.json", nix, true},
      {"/home/a/.claude/output-styles", nix, true},
      {"/home/a/.claude/projects/-p/memory", nix, true},
      {"/home/a/.claude/projects/-p", nix, false},
      {"/home/a/.claude/todos/x.json", nix, false},
      {"/home/a/.claude/todos/x.json", std::nullopt, true},
      {"/p/claude.local.md", std::nullopt, true},
      {"/p/Claude.MD", std::nullopt, true},
      {"/p/CLAUDE.md.bak", std::nullopt, false},
      {"/p/.claude/settings.json", std::nullopt, true},
      {"/p/.claudex/settings.json", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const Row& r : rows) {
    std::optional<std::string_view> folder;
    if (r.folder) folder = *r.folder;
    EXPECT_EQ(instr_file_kind(r.path, folder), r.kind) << r.path;
  }
}

TEST(InstrFileRead, LimitsAndKinds) {
  test::TempDir dir;
  using K = InstrFileContent::Kind;
  test::write_file(dir.file("exact"), std::string(kInstrFileMost, 'a'));
  test::write_file(dir.file("over"), std::string(kInstrFileMost + 1, 'a'));
  test::write_file(dir.file("latin1"), "caf\xE9\n");
  test::write_file(dir.file("empty"), "");
  std::filesystem::create_directory(dir.file("folder"));
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);

  InstrFileContent exact = instr_file_read(dir.file("exact"));
  EXPECT_EQ(exact.kind, K::text);
  EXPECT_EQ(exact.text.size(), kInstrFileMost);
  EXPECT_EQ(instr_file_read(dir.file("over")).kind, K::unreadable);
  EXPECT_EQ(instr_file_read(dir.file("latin1")).kind, K::unreadable);
  EXPECT_EQ(instr_file_read(dir.file("empty")).kind, K::text);
  EXPECT_EQ(instr_file_read(dir.file("folder")).kind, K::unreadable);
  EXPECT_EQ(instr_file_read(dir.file("pipe")).kind, K::unreadable);  // not opened: it would wait for a writer
  EXPECT_EQ(instr_file_read(dir.file("missing")).kind, K::missing);
}

TEST(InstrSnapshotsForPaths, OnlyInstructionFilesAbsentWhenUnreadable) {
  test::TempDir dir;
  test::write_file(dir.file("CLAUDE.md"), "# rules\n");
  test::write_file(dir.file("README.md"), "x");
  test::write_file(dir.file("AGENTS.md"), "\xFF");
  const std::vector<std::string> paths = {dir.file("README.md"), dir.file("CLAUDE.md"), "", dir.file("AGENTS.md"),
                                          dir.file("sub/claude.local.md")};
  const std::vector<InstrSnapshot> want = {{dir.file("CLAUDE.md"), true, "# rules\n"},
                                           {dir.file("AGENTS.md"), false, ""},
                                           {dir.file("sub/claude.local.md"), false, ""}};
  EXPECT_EQ(instr_files_touched(paths, std::nullopt), want);
}

struct InstrStore {
  test::TempDir dir;
  std::shared_ptr<Db> db;

  InstrStore() {
    auto opened = db_open(dir.file("tollivane.db"));
    EXPECT_TRUE(opened) << opened.error().display();
    db = *opened;
  }
  std::string file(const std::string& name) const { return dir.file(name); }

  struct Row {
    std::optional<int64_t> existed;
    std::optional<std::string> before, after;
    std::string native_id, tool, at;
  };
  std::vector<Row> rows() {
    std::vector<Row> out;
    auto c = db->lock();
    auto st = c->prepare("SELECT existed, before, after, native_id, tool, at FROM instr_changes ORDER BY id");
    EXPECT_TRUE(st);
    while (st->step().value_or(false)) {
      Row r;
      if (!st->is_null(0)) r.existed = st->int64(0);
      if (!st->is_null(1)) r.before = st->blob(1);
      if (!st->is_null(2)) r.after = st->blob(2);
      r.native_id = st->text(3);
      r.tool = st->text(4);
      r.at = st->text(5);
      out.push_back(r);
    }
    return out;
  }
  std::optional<std::string> snapshot(const std::string& path) {
    auto c = db->lock();
    auto st = c->query("SELECT content FROM instr_snapshots WHERE path_key=?1", project_path_key(path));
    EXPECT_TRUE(st);
    if (!st->step().value_or(false)) return std::nullopt;
    return st->blob(0);
  }
  Result<bool> record(const InstrChange& change) {
    auto c = db->lock();
    return instr_change_record(*c, change);
  }
};

InstrChange change_of(const std::string& path, InstrBefore::Kind kind, std::string bytes = "") {
  InstrChange c;
  c.path = path;
  c.native_id = "s1";
  c.tool = "Write";
  c.tool_use_id = "toolu_1";
  c.at = "2026-05-01T10:00:00.000Z";
  c.before = {kind, std::move(bytes)};
  return c;
}

TEST(InstrChangeRecord, BeforeStatesAndAfter) {
  InstrStore s;
  test::write_file(s.file("CLAUDE.md"), "new\n");
  InstrChange made = change_of(s.file("CLAUDE.md"), InstrBefore::Kind::absent);
  ASSERT_EQ(s.record(made), true);
  InstrChange edited = change_of(s.file("CLAUDE.md"), InstrBefore::Kind::text, "old\n");
  edited.tool_use_id = "toolu_2";
  ASSERT_EQ(s.record(edited), true);
  InstrChange unknown = change_of(s.file("gone/AGENTS.md"), InstrBefore::Kind::unknown);
  unknown.tool_use_id = "toolu_3";
  ASSERT_EQ(s.record(unknown), true);

  auto rows = s.rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].existed, 0);
  EXPECT_EQ(rows[0].before, std::nullopt);
  EXPECT_EQ(rows[0].after, "new\n");
  EXPECT_EQ(rows[0].native_id, "s1");
  EXPECT_EQ(rows[0].at, "2026-05-01T10:00:00.000Z");
  EXPECT_EQ(rows[1].existed, 1);
  EXPECT_EQ(rows[1].before, "old\n");
  EXPECT_EQ(rows[2].existed, std::nullopt);
  EXPECT_EQ(rows[2].after, std::nullopt);  // the file is missing afterwards
  EXPECT_EQ(s.snapshot(s.file("CLAUDE.md")), "new\n");
  EXPECT_EQ(s.snapshot(s.file("gone/AGENTS.md")), std::nullopt);
}

TEST(InstrChangeRecord, UnchangedFileWritesNothing) {
  InstrStore s;
  test::write_file(s.file("AGENTS.md"), "same");
  ASSERT_EQ(s.record(change_of(s.file("AGENTS.md"), InstrBefore::Kind::text, "same")), false);
  EXPECT_TRUE(s.rows().empty());
  EXPECT_EQ(s.snapshot(s.file("AGENTS.md")), std::nullopt);
}

TEST(InstrChangeRecord, SecondRecordOfTheCallOnlyRefreshesTheSnapshot) {
  InstrStore s;
  test::write_file(s.file("AGENTS.md"), "one");
  ASSERT_EQ(s.record(change_of(s.file("AGENTS.md"), InstrBefore::Kind::absent)), true);
  test::write_file(s.file("AGENTS.md"), "two");
  ASSERT_EQ(s.record(change_of(s.file("AGENTS.md"), InstrBefore::Kind::absent)), false);
  auto rows = s.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].after, "one");
  EXPECT_EQ(s.snapshot(s.file("AGENTS.md")), "two");
}

TEST(InstrChangeRecord, FileNotUtf8AfterHasNoAfterAndNoSnapshot) {
  InstrStore s;
  test::write_file(s.file("CLAUDE.md"), "\xC3\x28");
  ASSERT_EQ(s.record(change_of(s.file("CLAUDE.md"), InstrBefore::Kind::text, "ok")), true);
  auto rows = s.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].after, std::nullopt);
  EXPECT_EQ(s.snapshot(s.file("CLAUDE.md")), std::nullopt);
}

TEST(InstrChangeNoteStore, InsertFillInOrLeave) {
  InstrStore s;
  test::write_file(s.file("CLAUDE.md"), "after\n");
  const std::string key = project_path_key(s.file("CLAUDE.md"));
  {
    // Rows another writer stored: one without the before state, one complete.
    auto c = s.db->lock();
    ASSERT_TRUE(c->run("INSERT INTO instr_changes(path, path_key, native_id, tool, tool_use_id, at) "
                       "VALUES(?1, ?2, 's1', 'Edit', 'hooked', 't')",
                       s.file("CLAUDE.md"), key));
    ASSERT_TRUE(c->run("INSERT INTO instr_changes(path, path_key, native_id, tool, tool_use_id, at, existed) "
                       "VALUES(?1, ?2, 's1', 'Edit', 'complete', 't', 0)",
                       s.file("CLAUDE.md"), key));
  }
  InstrChangeNote note{{s.file("CLAUDE.md"), true, "before\n"}, "s1", "hooked", "Edit"};
  EXPECT_EQ(instr_change_note_store(*s.db, note, "2026-05-01T10:00:00.000Z"), true);
  EXPECT_EQ(instr_change_note_store(*s.db, note, "2026-05-01T10:00:00.000Z"), false);  // now complete
  note.tool_use_id = "complete";
  EXPECT_EQ(instr_change_note_store(*s.db, note, "2026-05-01T10:00:00.000Z"), false);
  note.tool_use_id = "fresh";
  EXPECT_EQ(instr_change_note_store(*s.db, note, "2026-05-01T10:00:01.000Z"), true);

  auto rows = s.rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].existed, 1);
  EXPECT_EQ(rows[0].before, "before\n");
  EXPECT_EQ(rows[0].after, std::nullopt);  // the fill-in touches only existed and before
  EXPECT_EQ(rows[1].existed, 0);
  EXPECT_EQ(rows[1].before, std::nullopt);
  EXPECT_EQ(rows[2].before, "before\n");
  EXPECT_EQ(rows[2].after, "after\n");
  EXPECT_EQ(rows[2].at, "2026-05-01T10:00:01.000Z");
}

TEST(InstrChangeNoteStore, AbsentBeforeFillsInZeroAndNull) {
  InstrStore s;
  const std::string path = s.file("AGENTS.md");
  {
    auto c = s.db->lock();
    ASSERT_TRUE(c->run("INSERT INTO instr_changes(path, path_key, tool, tool_use_id, at, before) "
                       "VALUES(?1, ?2, 'Bash', 'b1', 't', 'stale')",
                       path, project_path_key(path)));
  }
  EXPECT_EQ(instr_change_note_store(*s.db, {{path, false, ""}, "s1", "b1", "Bash"}, "t2"), true);
  auto rows = s.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].existed, 0);
  EXPECT_EQ(rows[0].before, std::nullopt);
}

TEST(InstrChangeMarkSeen, OnlyANewChangeBecomesSeen) {
  InstrStore s;
  test::write_file(s.file("CLAUDE.md"), "after\n");
  ASSERT_EQ(s.record(change_of(s.file("CLAUDE.md"), InstrBefore::Kind::text, "before\n")), true);
  auto state_of = [&] {
    auto c = s.db->lock();
    auto st = c->query("SELECT state FROM instr_changes WHERE id=1");
    return st->step().value_or(false) ? st->text(0) : std::string("<none>");
  };
  ASSERT_TRUE(instr_change_mark_seen(*s.db, 1));
  EXPECT_EQ(state_of(), "seen");
  {
    auto c = s.db->lock();
    ASSERT_TRUE(c->run("UPDATE instr_changes SET state='put_back' WHERE id=1"));
  }
  ASSERT_TRUE(instr_change_mark_seen(*s.db, 1));
  EXPECT_EQ(state_of(), "put_back");
  EXPECT_TRUE(instr_change_mark_seen(*s.db, 99));
}

TEST(InstrChangeStatusOf, CreatedUnknownChangedSinceAndPutBack) {
  test::TempDir dir;
  const std::string f = dir.file("AGENTS.md");
  test::write_file(f, "now");
  struct Case {
    std::optional<int64_t> existed;
    std::optional<std::string> after;
    std::string state;
    bool file_present;
    InstrChangeStatus status;
  } cases[] = {
      {std::nullopt, "now", "new", true, {false, true, false, false}},
      {0, "now", "new", true, {true, false, false, true}},
      {1, "now", "seen", true, {false, false, false, true}},
      {1, "now", "put_back", true, {false, false, false, false}},
      {1, "other", "new", true, {false, false, true, false}},
      {1, std::nullopt, "new", true, {false, false, true, false}},
      {1, std::nullopt, "new", false, {false, false, false, true}},  // deleted and still missing
      {1, "now", "new", false, {false, false, true, false}},
  };
  for (const auto& c : cases) {
    if (c.file_present) {
      test::write_file(f, "now");
    } else {
      std::filesystem::remove(f);
    }
    EXPECT_EQ(instr_change_status(f, c.existed, c.after, c.state), c.status)
        << c.existed.value_or(-1) << " " << c.after.value_or("<null>") << " " << c.state;
  }
}

}  // namespace
}  // namespace tv
