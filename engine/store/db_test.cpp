#include "engine/store/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace tv {
namespace {

int64_t version_of(Db& db) {
  auto c = db.lock();
  auto st = c->prepare("PRAGMA user_version");
  EXPECT_TRUE(st && st->step().value_or(false));
  return st->int64(0);
}

std::vector<std::string> backups_in(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder + "/backups", ec)) names.push_back(e.path().filename().string());
  return names;
}

// Writes a database file at the given version with one marker table.
void make_db_at(const std::string& path, int version) {
  auto db = db_open_with(path, version, [](int) -> std::string_view { return "SELECT 1;"; });
  ASSERT_TRUE(db) << db.error().display();
}

TEST(DbOpen, FreshFolderReachesNewestWithoutBackup) {
  test::TempDir dir;
  std::string path = dir.file("a/b/tollivane.db");
  auto db = db_open(path);
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(version_of(**db), kSchemaVersion);
  EXPECT_FALSE(fs::exists(dir.file("a/b/backups")));
  // The data folder holds tokens and keys: only its owner may enter it.
  for (const char* sub : {"a", "a/b"}) {
    auto perms = fs::status(dir.file(sub)).permissions();
    EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_all) << sub;
  }
  auto c = (*db)->lock();
  auto st = c->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->text(0), "wal");
  st = c->prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->int64(0), 1);
}

TEST(DbOpen, CurrentVersionRunsNothing) {
  test::TempDir dir;
  std::string path = dir.file("tollivane.db");
  ASSERT_TRUE(db_open(path));
  // A second opening with scripts that would fail shows none of them ran (the slots kept
  // for later areas stay kept: a filled one would run, see below).
  auto db = db_open_with(path, kSchemaVersion, [](int n) -> std::string_view {
    return db_migration_script(n) == kReservedScript ? kReservedScript : "syntax error here";
  });
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_TRUE(backups_in(dir.path()).empty());
}

TEST(DbOpen, OlderVersionGetsOneBackupThenMigrates) {
  test::TempDir dir;
  std::string path = dir.file("tollivane.db");
  make_db_at(path, 40);
  auto db = db_open_with(path, 42, [](int n) -> std::string_view {
    return n == 41 ? "CREATE TABLE t41(x);" : "CREATE TABLE t42(x);";
  });
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(version_of(**db), 42);
  auto names = backups_in(dir.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("tollivane-v40-", 0), 0u) << names[0];
  // tollivane-v40-YYYYmmdd-HHMMSS-<32 hex>.db
  EXPECT_EQ(names[0].size(), std::string("tollivane-v40-20260101-000000-").size() + 32 + 3);
  // The backup is a database at the old version.
  auto old = db_open_with(dir.path() + "/backups/" + names[0], 40, nullptr);
  ASSERT_TRUE(old) << old.error().display();
  EXPECT_EQ(version_of(**old), 40);
}

TEST(DbOpen, TwoBackupsInOneSecondDiffer) {
  test::TempDir dir;
  std::string path = dir.file("tollivane.db");
  make_db_at(path, 1);
  ASSERT_TRUE(db_open_with(path, 2, [](int) -> std::string_view { return "SELECT 1;"; }));
  ASSERT_TRUE(db_open_with(path, 3, [](int) -> std::string_view { return "SELECT 1;"; }));
  auto names = backups_in(dir.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0], names[1]);
}

TEST(DbOpen, NewerFileRefusedAndUntouched) {
  test::TempDir dir;
  std::string path = dir.file("tollivane.db");
  {
    // A plain rollback-journal file, as another program might leave it.
    make_db_at(path, 1);
    auto db = db_open_with(path, 1, nullptr);
    auto c = (*db)->lock();
    ASSERT_TRUE(c->exec("PRAGMA journal_mode=DELETE; PRAGMA user_version=" + std::to_string(kSchemaVersion + 1) + ";"));
  }
  std::string before = test::read_file(path);
  auto db = db_open(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().display(),
            "this data file was written by a newer version of the app (file " + std::to_string(kSchemaVersion + 1) +
                ", app " + std::to_string(kSchemaVersion) + "); it was left untouched");
  EXPECT_EQ(test::read_file(path), before);
  EXPECT_FALSE(fs::exists(path + "-wal"));
}

TEST(DbOpen, FailedScriptStopsAtPreviousVersion) {
  test::TempDir dir;
  std::string path = dir.file("tollivane.db");
  make_db_at(path, 45);
  auto db = db_open_with(path, 82, [](int n) -> std::string_view {
    return n == 50 ? "CREATE TABLE ok50(x); CREATE TABLE broken(" : "SELECT 1;";
  });
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text, "migration 50 failed");
  EXPECT_FALSE(db.error().cause.empty());
  auto again = db_open_with(path, 49, nullptr);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(version_of(**again), 49);
  // The failed script's first statement was rolled back with it.
  auto c = (*again)->lock();
  auto st = c->prepare("SELECT count(*) FROM sqlite_master WHERE name='ok50'");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->int64(0), 0);
}

TEST(DbOpen, UnopenableFolder) {
  test::TempDir dir;
  test::write_file(dir.file("plain"), "x");
  auto db = db_open(dir.file("plain/sub/tollivane.db"));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text, "cannot create " + dir.file("plain/sub"));
}

bool has_table(Db& db, const std::string& name) {
  auto c = db.lock();
  auto st = c->query("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?1", name);
  return st && st->step().value_or(false) && st->int64(0) == 1;
}

// A slot that was reserved when a database passed it reaches that database once a later
// build fills it, exactly once; so does a database migrated before the runner kept notes.
TEST(DbOpen, AReservedSlotFilledLaterReachesADatabasePastIt) {
  using Script = std::string_view (*)(int);
  const Script reserved_two = [](int n) -> std::string_view {
    return n == 2 ? kReservedScript : n == 3 ? "CREATE TABLE t3(x);" : "SELECT 1;";
  };
  const Script filled_two = [](int n) -> std::string_view {
    return n == 2 ? "CREATE TABLE t2(x);" : n == 3 ? "CREATE TABLE t3(x);" : "SELECT 1;";
  };
  test::TempDir dir;
  const std::string path = dir.file("tollivane.db");
  ASSERT_TRUE(db_open_with(path, 3, reserved_two));
  {
    auto db = db_open_with(path, 3, filled_two);
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_TRUE(has_table(**db, "t2"));
    EXPECT_EQ(version_of(**db), 3);
  }
  // Applied once: a second run of the script would fail on the table that exists.
  auto again = db_open_with(path, 4, filled_two);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(version_of(**again), 4);

  // A database migrated before the runner kept notes gets them from the slots reserved in
  // the build that opens it, and the slot's script once a later build fills it.
  const std::string older = dir.file("older.db");
  ASSERT_TRUE(db_open_with(older, 3, reserved_two));
  {
    auto db = db_open_with(older, 3, nullptr);
    ASSERT_TRUE(db);
    auto c = (*db)->lock();
    ASSERT_TRUE(c->exec("DROP TABLE schema_reserved"));
  }
  ASSERT_TRUE(db_open_with(older, 3, reserved_two));
  auto upgraded = db_open_with(older, 3, filled_two);
  ASSERT_TRUE(upgraded) << upgraded.error().display();
  EXPECT_TRUE(has_table(**upgraded, "t2"));
}

// A callback that fails or throws leaves nothing behind, and the connection can begin
// the next transaction.
TEST(DbConn, TransactionRollsBackOnFailureAndOnThrow) {
  test::TempDir dir;
  auto db = db_open_with(dir.file("t.db"), 1, [](int) -> std::string_view { return "CREATE TABLE t(x);"; });
  ASSERT_TRUE(db);
  auto c = (*db)->lock();
  auto r = c->transaction([](Conn& conn) -> Result<void> {
    if (auto a = conn.run("INSERT INTO t(x) VALUES(?1)", 1); !a) return std::unexpected(a.error());
    return fail("stop");
  });
  EXPECT_FALSE(r);
  EXPECT_THROW((void)c->transaction([](Conn& conn) -> Result<void> {
    if (auto a = conn.run("INSERT INTO t(x) VALUES(?1)", 2); !a) return std::unexpected(a.error());
    throw std::runtime_error("broken");
  }),
               std::runtime_error);
  auto st = c->prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->int64(0), 0);
  st = Stmt();
  auto next = c->transaction([](Conn& conn) -> Result<void> {
    if (auto a = conn.run("INSERT INTO t(x) VALUES(?1)", 3); !a) return std::unexpected(a.error());
    return {};
  });
  EXPECT_TRUE(next) << (next ? "" : next.error().display());
}

TEST(DbFiles, DatabaseAndItsJournalsArePrivateWhateverTheUmask) {
  test::TempDir dir;
  const std::string path = dir.file("tollivane.db");
  mode_t before = ::umask(022);
  {
    auto db = db_open(path);
    ::umask(before);
    ASSERT_TRUE(db) << db.error().display();
    ASSERT_TRUE((*db)->lock()->exec("CREATE TABLE t(x); INSERT INTO t VALUES(1)"));
    for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
      struct stat st{};
      ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
  }
  // Files an older start left open to others are tightened at the next opening.
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    if (std::filesystem::exists(file)) ::chmod(file.c_str(), 0644);
  }
  auto again = db_open(path);
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->lock()->exec("INSERT INTO t VALUES(2)"));
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

TEST(DbClose, CheckpointLeavesNoJournalAndLaterStatementsFail) {
  test::TempDir dir;
  const std::string path = dir.file("tollivane.db");
  auto db = db_open(path);
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->lock()->exec("CREATE TABLE t(x); INSERT INTO t VALUES('kept')"));
  ASSERT_GT(std::filesystem::file_size(path + "-wal"), 0u);
  // A statement still prepared does not keep the connection from closing.
  auto pending = (*db)->lock()->prepare("SELECT x FROM t");
  ASSERT_TRUE(pending);

  ASSERT_TRUE((*db)->close_checkpointed());
  EXPECT_TRUE((*db)->close_checkpointed());  // a second call does nothing
  auto after = (*db)->lock()->exec("INSERT INTO t VALUES('lost')");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text, "the database is closed");
  EXPECT_FALSE((*db)->lock()->prepare("SELECT 1"));
  pending = Stmt();
  EXPECT_TRUE(!std::filesystem::exists(path + "-wal") || std::filesystem::file_size(path + "-wal") == 0);

  // Everything is in the database file itself, read here without its journal.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT group_concat(x) FROM t", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "kept");
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

// A connection to a fresh database of one table for the row readers.
std::shared_ptr<Db> rows_db(const test::TempDir& dir) {
  auto db = db_open_with(dir.file("rows.db"), 1, [](int) -> std::string_view {
    return "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL);";
  });
  EXPECT_TRUE(db) << db.error().display();
  return *db;
}

// Counts 1..5, except that row 3 fails while it is stepped (an integer overflow), after two
// good rows.
constexpr std::string_view kFailsAtThird =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5) "
    "SELECT CASE WHEN i=3 THEN abs(-9223372036854775807-1) ELSE i END FROM n";

TEST(DbRows, EmptyManyAndTyped) {
  test::TempDir dir;
  auto db = rows_db(dir);
  auto c = db->lock();
  auto name = first_text;
  auto none = c->rows("SELECT name FROM t ORDER BY id", name);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(none->empty());

  for (int i = 0; i < 300; ++i) ASSERT_TRUE(c->run("INSERT INTO t(id, name) VALUES(?1, ?2)", i, "n" + std::to_string(i)));
  auto all = c->rows("SELECT name FROM t WHERE id >= ?1 ORDER BY id DESC", name, 100);
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_EQ(all->size(), 200u);
  EXPECT_EQ(all->front(), "n299");
  EXPECT_EQ(all->back(), "n100");

  // An explicit row type converts what the map returns.
  auto ids = c->rows<int>("SELECT id FROM t WHERE id < 3 ORDER BY id", first_int64);
  ASSERT_TRUE(ids);
  static_assert(std::is_same_v<decltype(ids)::value_type, std::vector<int>>);
  EXPECT_EQ(*ids, (std::vector<int>{0, 1, 2}));
}

TEST(DbRows, EveryParameterTypeBinds) {
  test::TempDir dir;
  auto db = rows_db(dir);
  auto c = db->lock();
  auto shown = [&](const auto& arg) {
    auto r = c->one("SELECT typeof(?1) || ' ' || quote(?1)", [](const Stmt& s) { return s.text(0); }, arg);
    EXPECT_TRUE(r && *r) << (r ? "no row" : r.error().display());
    return r && *r ? **r : std::string();
  };
  const std::string text = "it's";
  EXPECT_EQ(shown(int64_t{-9007199254740993}), "integer -9007199254740993");
  EXPECT_EQ(shown(int{42}), "integer 42");
  EXPECT_EQ(shown(true), "integer 1");
  EXPECT_EQ(shown(false), "integer 0");
  EXPECT_EQ(shown(2.5), "real 2.5");
  EXPECT_EQ(shown(text), "text 'it''s'");
  // A view binds its own characters, not up to the end of the text it points into.
  EXPECT_EQ(shown(std::string_view("abcdef").substr(1, 3)), "text 'bcd'");
  EXPECT_EQ(shown("plain"), "text 'plain'");
  EXPECT_EQ(shown(nullptr), "null NULL");
  EXPECT_EQ(shown(std::optional<int64_t>(7)), "integer 7");
  EXPECT_EQ(shown(std::optional<std::string>()), "null NULL");
  // Several parameters go to ?1, ?2, ... in order.
  auto r = c->one("SELECT ?1 || '/' || ?2 || '/' || ?3", [](const Stmt& s) { return s.text(0); }, "a", 2, 3.5);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, "a/2/3.5");
}

TEST(DbRows, OneReadsOnlyTheFirstRow) {
  test::TempDir dir;
  auto db = rows_db(dir);
  auto c = db->lock();
  auto id = first_int64;
  auto missing = c->one("SELECT id FROM t WHERE name=?1", id, "nobody");
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_FALSE(*missing);

  ASSERT_TRUE(c->run("INSERT INTO t(id, name, score) VALUES(7, 'seven', 0.5), (8, 'eight', NULL)"));
  auto found = c->one("SELECT id, name, score FROM t WHERE name=?1",
                      [](const Stmt& r) { return std::tuple(r.int64(0), r.text(1), r.real(2)); }, "seven");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, std::tuple(int64_t{7}, std::string("seven"), 0.5));

  // Only one step is made: the failing third row is never reached.
  auto first = c->one(kFailsAtThird, id);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, std::optional<int64_t>(1));
}

TEST(DbRows, ErrorsOfPreparingAndSteppingComeBack) {
  test::TempDir dir;
  auto db = rows_db(dir);
  auto id = first_int64;
  {
    auto c = db->lock();

    auto bad = c->rows("SELECT missing_col FROM t", id);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "no such column: missing_col");
    auto bad_one = c->one("SELEC 1", id);
    ASSERT_FALSE(bad_one);
    EXPECT_NE(bad_one.error().text.find("syntax error"), std::string::npos) << bad_one.error().text;

    // A step that fails after good rows fails the whole read; each saw the rows before it.
    auto cut = c->rows(kFailsAtThird, id);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().text, "integer overflow");
    std::vector<int64_t> seen;
    auto walked = c->each(kFailsAtThird, [&](const Stmt& r) { seen.push_back(r.int64(0)); });
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().text, "integer overflow");
    EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
  }

  // The error of a closed database is the one every statement gets.
  ASSERT_TRUE(db->close_checkpointed());
  auto closed = db->lock()->one("SELECT 1", id);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text, "the database is closed");
}

TEST(DbRows, EachStopsWhenTheCallbackSaysSo) {
  test::TempDir dir;
  auto db = rows_db(dir);
  auto c = db->lock();
  constexpr std::string_view five = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5) SELECT i FROM n";
  std::vector<int64_t> seen;
  auto stopped = c->each(five, [&](const Stmt& r) {
    seen.push_back(r.int64(0));
    return r.int64(0) < 2;
  });
  ASSERT_TRUE(stopped);
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));

  // A callback's failure stops the walk and is what the walk returns; the failing third row
  // of kFailsAtThird is never stepped.
  seen.clear();
  auto failed = c->each(kFailsAtThird, [&](const Stmt& r) -> Result<void> {
    seen.push_back(r.int64(0));
    if (r.int64(0) == 2) return fail("row two is wrong");
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "row two is wrong");
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
}

}  // namespace
}  // namespace tv
