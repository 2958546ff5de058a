// The merged table of operations and the records the host serves itself. See operations.h.
#include "engine/api/operations.h"

#include <string>

namespace tv {

namespace {

constexpr Operation kHostServed[] = {
    // Registers the asking phone's push addresses under its own key.
    {.name = "push_register", .callers = Callers::phone},
};

}  // namespace

std::span<const Operation> operations_host_served() { return kHostServed; }

Result<OperationTable> OperationTable::merge(std::span<const std::span<const Operation>> tables) {
  OperationTable table;
  for (std::span<const Operation> records : tables) {
    for (const Operation& record : records) {
      // Two records of one name would leave it to the merge order which one serves it.
      if (!table.by_name_.emplace(record.name, &record).second)
        return fail("the operation `", std::string(record.name), "` is registered twice");
      table.records_.push_back(&record);
    }
  }
  return table;
}

const Operation* OperationTable::find(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

}  // namespace tv
