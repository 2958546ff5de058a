// Database opening, connection settings, backup before migrating and the migration runner.
#include "engine/store/db.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "engine/base/files.h"
#include "engine/base/random.h"

namespace fs = std::filesystem;

namespace tv {

namespace {

// The connection's last error; failures of the file under the database are marked as
// storage failures.
Error db_error(sqlite3* db, std::string text) {
  Error e(std::move(text));
  switch (sqlite3_errcode(db) & 0xff) {
    case SQLITE_FULL: case SQLITE_IOERR: case SQLITE_CANTOPEN: case SQLITE_READONLY:
    case SQLITE_CORRUPT: case SQLITE_NOTADB: case SQLITE_NOLFS: case SQLITE_PROTOCOL: case SQLITE_NOMEM:
      e.storage = true;
      break;
    default:
      break;
  }
  return e;
}

}  // namespace

// ---- Stmt ----

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (st_) sqlite3_finalize(st_);
    db_ = o.db_;
    st_ = o.st_;
    o.st_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() {
  if (st_) sqlite3_finalize(st_);
}

Stmt& Stmt::bind(int i, int64_t v) {
  sqlite3_bind_int64(st_, i, v);
  return *this;
}
Stmt& Stmt::bind(int i, double v) {
  sqlite3_bind_double(st_, i, v);
  return *this;
}
Stmt& Stmt::bind(int i, std::string_view v) {
  sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}
Stmt& Stmt::bind(int i, std::nullptr_t) {
  sqlite3_bind_null(st_, i);
  return *this;
}
Stmt& Stmt::bind_blob(int i, const void* data, size_t size) {
  sqlite3_bind_blob64(st_, i, data, size, SQLITE_TRANSIENT);
  return *this;
}

Result<bool> Stmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(db_error(db_, sqlite3_errmsg(db_)));
}

Result<void> Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

void Stmt::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

int64_t Stmt::int64(int col) const { return sqlite3_column_int64(st_, col); }
double Stmt::real(int col) const { return sqlite3_column_double(st_, col); }
std::string Stmt::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  if (!p) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}
std::string Stmt::blob(int col) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, col));
  if (!p) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}
bool Stmt::is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
int Stmt::columns() const { return sqlite3_column_count(st_); }

// ---- Conn ----

namespace {
constexpr const char* kDbClosed = "the database is closed";
}  // namespace

Result<void> Conn::exec(std::string_view sql) {
  if (!db_) return fail(kDbClosed);
  std::string s(sql);
  char* err = nullptr;
  if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return std::unexpected(db_error(db_, std::move(text)));
  }
  return {};
}

Result<Stmt> Conn::prepare(std::string_view sql) {
  if (!db_) return fail(kDbClosed);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
    return std::unexpected(db_error(db_, sqlite3_errmsg(db_)));
  }
  return Stmt(db_, st);
}

int64_t Conn::last_insert_rowid() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }
int Conn::changes() const { return db_ ? sqlite3_changes(db_) : 0; }
std::string Conn::last_error() const { return db_ ? sqlite3_errmsg(db_) : kDbClosed; }

// ---- Db ----

Db::~Db() {
  if (conn_.raw()) sqlite3_close_v2(conn_.raw());
}

Result<void> Db::close_checkpointed() {
  std::lock_guard g(mutex_);
  sqlite3* raw = conn_.raw();
  if (!raw) return {};
  Result<void> done;
  // TRUNCATE waits for no reader (there is one connection) and leaves a WAL of 0 bytes.
  int rc = sqlite3_wal_checkpoint_v2(raw, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc != SQLITE_OK) done = std::unexpected(Error("cannot write the journal into the database", sqlite3_errmsg(raw)));
  // Statements still prepared somewhere are finalized by their owners later; close_v2
  // lets the connection go once they are.
  sqlite3_close_v2(raw);
  conn_.db_ = nullptr;
  return done;
}

void db_close_at_stop(Db& db) { (void)db.close_checkpointed(); }

std::optional<std::string> Db::claude_dir() const {
  std::lock_guard lk(claude_dir_mutex_);
  return claude_dir_;
}

void Db::set_claude_dir(std::optional<std::string> dir) {
  std::lock_guard lk(claude_dir_mutex_);
  claude_dir_ = std::move(dir);
}

namespace {

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

struct RawConn {
  sqlite3* db = nullptr;
  ~RawConn() {
    if (db) sqlite3_close_v2(db);
  }
  sqlite3* release() {
    auto* d = db;
    db = nullptr;
    return d;
  }
};

Result<void> exec_raw(sqlite3* db, const char* sql) { return Conn(db).exec(sql); }

// Slots kept for later areas. A database can be migrated past a slot while the slot is
// still reserved (its script does nothing); when a later build fills the slot, the
// database's version is already past its number and the ordinary runner would never apply
// it. So the runner notes in the table `schema_reserved` every slot number it passes while
// the slot is reserved, and at every opening applies each noted slot whose script is no
// longer reserved (in its own transaction with the removal of its note), in ascending
// order. A database migrated before the table existed gets it with the slots at or below
// its version that are reserved in this build: a slot only ever goes from reserved to
// filled, so they were reserved when that database passed them too.
Result<void> reserved_slots_begin(Conn& conn, int64_t version, std::string_view (*script)(int)) {
  auto made = conn.one("SELECT 1 FROM sqlite_master WHERE type='table' AND name='schema_reserved'",
                       [](const Stmt&) { return true; });
  if (!made) return std::unexpected(made.error());
  if (*made) return {};
  return conn.transaction([&](Conn& c) -> Result<void> {
    if (auto r = c.exec("CREATE TABLE schema_reserved(version INTEGER PRIMARY KEY)"); !r) return r;
    for (int n = 1; n <= version; ++n) {
      if (script(n) != kReservedScript) continue;
      if (auto k = c.run("INSERT INTO schema_reserved(version) VALUES(?1)", n); !k) return std::unexpected(k.error());
    }
    return {};
  });
}

Result<void> reserved_slots_fill(Conn& conn, int newest, std::string_view (*script)(int)) {
  std::vector<int> filled;
  auto read = conn.each("SELECT version FROM schema_reserved ORDER BY version", [&](const Stmt& row) {
    const int n = static_cast<int>(row.int64(0));
    if (n >= 1 && n <= newest && script(n) != kReservedScript) filled.push_back(n);
  });
  if (!read) return read;
  for (int n : filled) {
    auto done = conn.transaction([&](Conn& c) -> Result<void> {
      if (auto s = c.exec(script(n)); !s) return std::unexpected(Error(fmt::format("migration {} failed", n), s.error().text));
      if (auto k = c.run("DELETE FROM schema_reserved WHERE version=?1", n); !k) return std::unexpected(k.error());
      return {};
    });
    if (!done) return done;
  }
  return {};
}

Result<int64_t> user_version(sqlite3* db) {
  auto version = Conn(db).one("PRAGMA user_version", first_int64);
  if (!version) return std::unexpected(version.error());
  return version->value_or(0);
}

std::string utc_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Copies the database into backups/ beside it with VACUUM INTO on a second connection.
Result<void> backup_before_migrating(const std::string& path, int64_t version) {
  fs::path folder = fs::path(path).parent_path();
  fs::path backups = (folder.empty() ? fs::path(".") : folder) / "backups";
  std::error_code ec;
  fs::create_directories(backups, ec);
  if (ec) return std::unexpected(Error(ec.message()));
  std::string target = (backups / fmt::format("tollivane-v{}-{}-{}.db", version, utc_stamp(),
                                              random_hex_id()))
                           .string();
  RawConn second;
  int rc = sqlite3_open_v2(path.c_str(), &second.db, kOpenFlags, nullptr);
  std::string cause;
  if (rc == SQLITE_OK) {
    auto st = Conn(second.db).query("VACUUM INTO ?1", target);
    if (st) {
      if (auto r = st->run(); !r) cause = r.error().text;
    } else {
      cause = st.error().text;
    }
  } else {
    cause = second.db ? sqlite3_errmsg(second.db) : "out of memory";
  }
  if (!cause.empty()) return std::unexpected(Error("cannot back up to " + target, cause));
  return {};
}

// The database and its -wal and -shm files hold everything the person did: only she may
// read them. The file is made here, empty, when missing, so that it is born private
// whatever the process's umask; SQLite gives the -wal and -shm files the database file's
// permissions. Files that exist already (from an older start) are tightened.
Result<void> db_files_private(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("cannot open ", path, ": ", std::strerror(errno));
  ::close(fd);
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    struct stat st{};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if ((st.st_mode & 077) != 0 && ::chmod(file.c_str(), st.st_mode & 0600) != 0)
      return fail("cannot make ", file, " private: ", std::strerror(errno));
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<Db>> db_open_with(const std::string& path, int newest,
                                         std::string_view (*script)(int)) {
  fs::path folder = fs::path(path).parent_path();
  if (!folder.empty()) {
    if (!private_dirs_create(folder.string())) return fail("cannot create ", folder.string());
  }
  std::error_code ec;
  bool existed = fs::exists(path, ec);
  if (auto r = db_files_private(path); !r) return std::unexpected(r.error());

  RawConn raw;
  if (sqlite3_open_v2(path.c_str(), &raw.db, kOpenFlags, nullptr) != SQLITE_OK) {
    return fail("cannot open ", path);
  }

  // The version is read before any setting that writes to the file (WAL mode does), so a
  // file from a newer program is refused without a single byte of it changing.
  auto version = user_version(raw.db);
  if (!version) return std::unexpected(version.error());
  if (*version > newest) {
    return fail("this data file was written by a newer version of the app (file ",
                std::to_string(*version), ", app ", std::to_string(newest),
                "); it was left untouched");
  }

  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                             "PRAGMA foreign_keys=ON", "PRAGMA secure_delete=ON",
                             "PRAGMA busy_timeout=5000"}) {
    if (auto r = exec_raw(raw.db, pragma); !r) return std::unexpected(r.error());
  }

  Conn runner(raw.db);
  if (script) {
    if (auto r = reserved_slots_begin(runner, *version, script); !r) return std::unexpected(r.error());
  }
  if (*version < newest) {
    if (existed && *version >= 1) {
      if (auto b = backup_before_migrating(path, *version); !b) return std::unexpected(b.error());
    }
    Conn conn(raw.db);
    for (int n = static_cast<int>(*version) + 1; n <= newest; ++n) {
      if (auto b = conn.exec("BEGIN IMMEDIATE"); !b) return std::unexpected(b.error());
      if (auto s = conn.exec(script(n)); !s) {
        (void)conn.exec("ROLLBACK");
        return std::unexpected(Error(fmt::format("migration {} failed", n), s.error().text));
      }
      if (auto v = conn.exec(fmt::format("PRAGMA user_version={}", n)); !v) {
        (void)conn.exec("ROLLBACK");
        return std::unexpected(v.error());
      }
      if (script(n) == kReservedScript) {
        if (auto k = conn.run("INSERT OR IGNORE INTO schema_reserved(version) VALUES(?1)", n); !k) {
          (void)conn.exec("ROLLBACK");
          return std::unexpected(k.error());
        }
      }
      if (auto c = conn.exec("COMMIT"); !c) {
        (void)conn.exec("ROLLBACK");
        return std::unexpected(c.error());
      }
    }
  }

  if (script) {
    if (auto r = reserved_slots_fill(runner, newest, script); !r) return std::unexpected(r.error());
  }
  return std::shared_ptr<Db>(new Db(path, raw.release()));
}

Result<std::shared_ptr<Db>> db_open(const std::string& path) {
  return db_open_with(path, kSchemaVersion, &db_migration_script);
}

}  // namespace tv
