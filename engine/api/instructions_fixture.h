// Test support of the instruction commands' tests: an engine context over a real database in a
// temporary data folder, with a project folder "proj" beside it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/core/context.h"
#include "engine/store/db.h"
#include "tests/support/temp_dir.h"

namespace tv::test {

class InstructionsContext : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db_open(dir.file("data/tollivane.db"));
    ASSERT_TRUE(db) << db.error().display();
    ctx.db = *db;
    ctx.data = dir.file("data");
    std::filesystem::create_directories(proj());
  }
  std::string proj() const { return dir.file("proj"); }

  TempDir dir;
  EngineContext ctx;
};

}  // namespace tv::test
