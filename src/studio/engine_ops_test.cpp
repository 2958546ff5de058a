// The studio's list of operations it always sends to the local engine, against the
// engine's table of operations.
#include "src/studio/engine_ops.h"

#include <gtest/gtest.h>

#include "engine/api/dispatch.h"

namespace tv {
namespace {

TEST(EngineOps, EveryListedOperationIsKnownToTheEngine) {
  const auto& table = engine_operations();
  ASSERT_TRUE(table.has_value()) << table.error().display();
  for (std::string_view op : engine_ops())
    EXPECT_NE(table->find(op), nullptr)
        << "the studio sends `" << op << "` to the engine, which neither registers it nor lists it as not yet built";
}

}  // namespace
}  // namespace tv
