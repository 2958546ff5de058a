// A fresh database for one test: a temporary folder holding tollivane.db, opened and migrated
// to the newest schema as the engine opens it; removed with the folder when the test ends.
#pragma once

#include <memory>
#include <string>

#include "tests/support/temp_dir.h"

namespace tv {
class Db;
}

namespace tv::test {

/// The temporary folder of TempDir with a database in it: file(), path() and the rest work
/// as on a TempDir, so a test keeps its other files beside the database.
class TempDb : public TempDir {
 public:
  /// Opens `sub`/tollivane.db below the new folder (the folder itself when `sub` is empty),
  /// creating `sub`. Throws std::runtime_error with the database's words when it cannot be
  /// opened, which fails the test that builds it.
  explicit TempDb(const std::string& sub = "");

  /// The data folder: the one holding tollivane.db.
  const std::string& data() const { return data_; }
  /// data() + "/tollivane.db"
  std::string db_path() const { return data_ + "/tollivane.db"; }
  /// The open database.
  const std::shared_ptr<Db>& db() const { return db_; }

 private:
  std::string data_;
  std::shared_ptr<Db> db_;
};

}  // namespace tv::test
