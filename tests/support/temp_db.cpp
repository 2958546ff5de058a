// A fresh migrated database in a temporary folder; see temp_db.h.
#include "tests/support/temp_db.h"

#include <stdexcept>

#include "engine/store/db.h"

namespace tv::test {

TempDb::TempDb(const std::string& sub) : data_(sub.empty() ? path() : file(sub)) {
  auto opened = db_open(db_path());
  if (!opened) throw std::runtime_error("the test database cannot be opened: " + opened.error().display());
  db_ = *opened;
}

}  // namespace tv::test
