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

}  // namespace
}  // namespace tv
