// The engine as a real process stops by itself when no studio ever connects: after the
// time without a studio (shortened through its settings key) it ends and removes its
// engine.json.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "engine/host/loop.h"
#include "engine/link/engine_file.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/engine_process.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(HostLoopProcess, EngineWithoutAStudioStopsAndRemovesItsAddress) {
  test::TempDir dir;
  std::string data = dir.file("data");
  {
    auto db = db_open(data + "/tollivane.db");
    ASSERT_TRUE(db) << db.error().display();
    ASSERT_TRUE(settings_set(**db, kAloneStopSetting, "700"));
  }
  auto t0 = Clock::now();
  auto engine = test::EngineProcess::start(data);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->wait_ready());
  EXPECT_TRUE(std::filesystem::exists(data + "/engine.json"));

  auto code = engine->wait_exit(10s);
  ASSERT_TRUE(code.has_value()) << "the engine did not stop by itself";
  EXPECT_EQ(*code, 0);
  EXPECT_GE(Clock::now() - t0, 700ms);
  EXPECT_FALSE(std::filesystem::exists(data + "/engine.json"));
}

}  // namespace
}  // namespace tv
