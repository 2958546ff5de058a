// The database handle: one SQLite connection under one lock, opened and migrated by
// db_open, plus the thin statement wrapper every area uses. sqlite3.h stays out of here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tv {

class Stmt;
/// rows and one without an explicit type: the row type is what the map returns.
struct RowType {};
template <class T, class F>
using RowOf =
    std::conditional_t<std::is_same_v<T, RowType>, std::remove_cvref_t<std::invoke_result_t<F&, const Stmt&>>, T>;

/// A prepared statement; finalized when dropped. Parameters are numbered from 1,
/// result columns from 0.
class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  Stmt& bind(int i, int64_t v);
  Stmt& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
  Stmt& bind(int i, bool v) { return bind(i, static_cast<int64_t>(v ? 1 : 0)); }
  Stmt& bind(int i, double v);
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, std::nullptr_t);
  template <class T>
  Stmt& bind(int i, const std::optional<T>& v) {
    return v ? bind(i, *v) : bind(i, nullptr);
  }
  Stmt& bind_blob(int i, const void* data, size_t size);

  /// Steps once: true when a row is ready, false when the statement is done.
  Result<bool> step();
  /// Steps until done (for statements without rows).
  Result<void> run();
  /// Resets the statement so it can run again with new bindings.
  void reset();

  /// Steps to the end, calling fn(row) for each row in order. fn returns void, bool (false
  /// stops before the next step) or Result<void> (a failure stops and is returned).
  /// Otherwise a step's error; rows before a failing step have been seen by fn.
  template <class F>
  Result<void> each(F&& fn) {
    using R = std::invoke_result_t<F&, const Stmt&>;
    for (;;) {
      auto row = step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return {};
      if constexpr (std::is_void_v<R>) {
        fn(std::as_const(*this));
      } else if constexpr (std::is_same_v<R, bool>) {
        if (!fn(std::as_const(*this))) return {};
      } else {
        if (auto r = fn(std::as_const(*this)); !r) return std::unexpected(r.error());
      }
    }
  }
  /// Every row as map(row) makes it, in order (T defaults to what map returns); a step's
  /// error instead.
  template <class T = RowType, class F>
  auto rows(F&& map) -> Result<std::vector<RowOf<T, F>>> {
    std::vector<RowOf<T, F>> out;
    auto done = each([&](const Stmt& row) { out.push_back(map(row)); });
    if (!done) return std::unexpected(done.error());
    return out;
  }
  /// The first row as map(row) makes it, or none when there is no row; steps once, so
  /// further rows are neither read nor an error. The step's error instead.
  template <class T = RowType, class F>
  auto one(F&& map) -> Result<std::optional<RowOf<T, F>>> {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<RowOf<T, F>>();
    return std::optional<RowOf<T, F>>(map(std::as_const(*this)));
  }

  int64_t int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  std::string blob(int col) const;
  bool is_null(int col) const;
  int columns() const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

/// Row maps for Conn::rows and Conn::one that read the first column.
inline int64_t first_int64(const Stmt& row) { return row.int64(0); }
inline std::string first_text(const Stmt& row) { return row.text(0); }
/// The first column, none when it is NULL (an aggregate over no rows).
inline std::optional<int64_t> first_int64_or_none(const Stmt& row) {
  return row.is_null(0) ? std::nullopt : std::optional<int64_t>(row.int64(0));
}

/// The open connection. Only used while the Db lock is held.
class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}
  /// False once the database was closed (Db::close_checkpointed).
  bool open() const { return db_ != nullptr; }
  /// Runs one or more statements without parameters.
  Result<void> exec(std::string_view sql);
  Result<Stmt> prepare(std::string_view sql);
  /// Prepares and binds the parameters in order (?1, ?2, ...).
  template <class... A>
  Result<Stmt> query(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return st;
    int i = 0;
    (st->bind(++i, args), ...);
    return st;
  }
  /// Prepares, binds and runs a statement without rows; returns the changed row count.
  template <class... A>
  Result<int> run(std::string_view sql, const A&... args) {
    auto st = query(sql, args...);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    return changes();
  }
  /// The row readers of Stmt on a statement prepared from sql with the parameters bound
  /// in order; a failed preparation is their error.
  template <class F, class... A>
  Result<void> each(std::string_view sql, F&& fn, const A&... args) {
    auto st = query(sql, args...);
    if (!st) return std::unexpected(st.error());
    return st->each(fn);
  }
  template <class T = RowType, class F, class... A>
  auto rows(std::string_view sql, F&& map, const A&... args) -> Result<std::vector<RowOf<T, F>>> {
    auto st = query(sql, args...);
    if (!st) return std::unexpected(st.error());
    return st->template rows<T>(map);
  }
  template <class T = RowType, class F, class... A>
  auto one(std::string_view sql, F&& map, const A&... args) -> Result<std::optional<RowOf<T, F>>> {
    auto st = query(sql, args...);
    if (!st) return std::unexpected(st.error());
    return st->template one<T>(map);
  }
  /// BEGIN IMMEDIATE, then fn(conn); commits when fn succeeds, rolls back otherwise, also
  /// when fn throws (the exception then goes on to the caller).
  template <class F>
  auto transaction(F&& fn) -> decltype(fn(*this)) {
    if (auto b = exec("BEGIN IMMEDIATE"); !b) return std::unexpected(b.error());
    struct RollbackUnlessDone {
      Conn& conn;
      bool done = false;
      ~RollbackUnlessDone() {
        if (!done) (void)conn.exec("ROLLBACK");
      }
    } guard{*this};
    auto r = fn(*this);
    guard.done = true;
    if (!r) {
      (void)exec("ROLLBACK");
      return r;
    }
    if (auto c = exec("COMMIT"); !c) {
      (void)exec("ROLLBACK");
      return std::unexpected(c.error());
    }
    return r;
  }
  int64_t last_insert_rowid() const;
  int changes() const;
  /// The connection's last error text.
  std::string last_error() const;
  sqlite3* raw() const { return db_; }

 private:
  friend class Db;
  sqlite3* db_;
};

/// The database handle shared by the whole process.
class Db {
 public:
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  /// Holds the connection's lock for one statement or one transaction.
  class Guard {
   public:
    Guard(std::mutex& m, Conn& c) : lock_(m), conn_(&c) {}
    Conn* operator->() { return conn_; }
    Conn& operator*() { return *conn_; }

   private:
    std::unique_lock<std::mutex> lock_;
    Conn* conn_;
  };
  Guard lock() { return Guard(mutex_, conn_); }

  const std::string& path() const { return path_; }

  /// Shared in-memory map, empty at opening; areas keep small process-wide state here.
  std::map<std::string, std::string>& shared_map() { return shared_map_; }
  std::mutex& shared_map_mutex() { return shared_map_mutex_; }

  /// Writes the WAL's content into the database file, truncates the WAL to nothing and
  /// closes the connection: the last database step of an orderly stop. Statements made
  /// afterwards fail with "the database is closed". The checkpoint's error, if any;
  /// the connection is closed either way. A second call does nothing.
  Result<void> close_checkpointed();

  /// Claude Code's data folder, set by the engine's start-up; none until then.
  std::optional<std::string> claude_dir() const;
  void set_claude_dir(std::optional<std::string> dir);

 private:
  friend Result<std::shared_ptr<Db>> db_open_with(const std::string&, int, std::string_view (*)(int));
  Db(std::string path, sqlite3* raw) : path_(std::move(path)), conn_(raw) {}

  std::string path_;
  std::mutex mutex_;
  Conn conn_;
  std::mutex shared_map_mutex_;
  std::map<std::string, std::string> shared_map_;
  mutable std::mutex claude_dir_mutex_;
  std::optional<std::string> claude_dir_;
};

/// The script of a slot kept for a later area: it changes nothing. A database migrated past
/// such a slot still gets the slot's script once a later build fills it (db_open_with).
inline constexpr std::string_view kReservedScript = "SELECT 1; -- a slot kept for a later area";

/// The stop sequence's last database step: Db::close_checkpointed, its failure ignored.
void db_close_at_stop(Db& db);

/// The schema version this build brings every database to.
inline constexpr int kSchemaVersion = 84;

/// Opens (creating when missing) the database file, applies the connection settings,
/// backs up an older file and migrates it to kSchemaVersion. Errors: "cannot create
/// <folder>", "cannot open <path>", the newer-version sentence, "cannot back up to
/// <path>", "migration <n> failed", or the database's own error.
Result<std::shared_ptr<Db>> db_open(const std::string& path);

/// The migration scripts in order; script n (1-based) brings version n-1 to n.
std::string_view db_migration_script(int n);

/// Opens a database with a test-supplied script list (for the runner's own tests).
Result<std::shared_ptr<Db>> db_open_with(const std::string& path, int newest,
                                         std::string_view (*script)(int));

}  // namespace tv
