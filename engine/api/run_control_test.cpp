#include "engine/api/run_control.h"

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/host/context.h"

namespace tv {
namespace {

TEST(RunControl, EveryOwnedNameIsRefusedNotYetBuilt) {
  auto ctx = std::make_shared<EngineContext>();
  auto names = run_control_names();
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 42u);
  for (std::string_view name : {"ping", "view", "start", "shutdown", "update_finish", "session_grant_end",
                                "stop_after_step", "phones_autostart", "continue_later", "queue_editing"}) {
    EXPECT_TRUE(run_control_owns(name)) << name;
  }
  for (std::string_view name : names) {
    auto outcome = run_control_dispatch(ctx, name, Json::object());
    ASSERT_TRUE(outcome.has_value()) << name;
    ASSERT_FALSE(outcome->has_value()) << name;
    EXPECT_EQ(refused_to_json(outcome->error()),
              Json({{"code", "not_yet_built"}, {"what", "request '" + std::string(name) + "'"}}))
        << name;
  }
}

TEST(RunControl, OtherNamesAreNotItsOwn) {
  auto ctx = std::make_shared<EngineContext>();
  for (std::string_view name : {"Ping", "ping ", " ping", "pin", "", "frob", "projects", "update_begin",
                                "stop_after_stepx", "session_grant_end_", "abcdefghijklmnopqr", "studio_install_run"}) {
    EXPECT_FALSE(run_control_owns(name)) << name;
    EXPECT_FALSE(run_control_dispatch(ctx, name, nullptr).has_value()) << name;
  }
}

}  // namespace
}  // namespace tv
