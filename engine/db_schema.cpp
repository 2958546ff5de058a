// The schema: the numbered migration scripts, in order. Each area owns its tables; a
// number whose area is not built yet holds a placeholder that keeps the numbering.
#include <array>
#include <string_view>

#include "engine/db.h"

namespace tv {

namespace {
constexpr std::string_view kReserved = "SELECT 1;";
}  // namespace

std::string_view db_migration_script(int n) {
  if (n < 1 || n > kSchemaVersion) return kReserved;
  return kReserved;
}

}  // namespace tv
