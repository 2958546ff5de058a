// The engine's start and the hook program's copy in the data folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/engine_process.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

TEST(EngineHookCopy, AStartRefreshesAnInstalledCopyAndMakesNoneOtherwise) {
  test::TempDir dir;
  const std::string stale = dir.file("stale");
  const std::string fresh = dir.file("fresh");
  std::filesystem::create_directories(stale + "/bin");
  std::filesystem::create_directories(fresh);
  test::write_file(stale + "/bin/tollivane-hook", "an older build");
  for (const std::string& data : {stale, fresh}) {
    auto engine = test::EngineProcess::start(data);
    ASSERT_TRUE(engine && engine->wait_ready());
    engine->stop();
  }
  EXPECT_EQ(test::read_file(stale + "/bin/tollivane-hook"), test::read_file(test::hook_program_path()));
  EXPECT_FALSE(std::filesystem::exists(fresh + "/bin/tollivane-hook"));
}

}  // namespace
}  // namespace tv
