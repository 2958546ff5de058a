#include "engine/usage/reset_time.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tests/support/scoped_env.h"

namespace tv {
namespace {

// 2026-03-10T12:00:00Z, a Tuesday; every case reads its words at this moment.
constexpr int64_t kResetNowMs = 1773144000LL * 1000;

TEST(ResetTime, ReadsWallClockWords) {
  test::ScopedEnv tz("TZ", "UTC");
  struct Case {
    const char* words;
    std::optional<int64_t> want_s;
  };
  const std::vector<Case> cases = {
      {"5:30pm", 1773163800},
      {"5:30 PM", 1773163800},
      {"3pm", 1773154800},
      {"at 3pm", 1773154800},
      {"11am", 1773226800},      // passed today: tomorrow
      {"12am", 1773187200},      // midnight
      {"12pm", 1773230400},      // exactly now is not after now
      {"15:30", 1773156600},
      {"mar 12 3:15pm", 1773328500},
      {"12 march, 3:15pm", 1773328500},
      {"dec 31 11pm", 1767222000},  // the nearest such date was last year
      {"nov 5 2026 3:15pm", 1793891700},
      {"3pm (america/new_york)", 1773169200},  // daylight time began on March 8
      {"3pm (Europe/Paris)", 1773151200},
      {"3pm (UTC)", 1773154800},
      {"3pm (mars/olympus)", std::nullopt},
      {"3pm (utc", std::nullopt},
      {"feb 30 3pm", std::nullopt},
      {"nov 3pm", std::nullopt},
      {"5 3pm", std::nullopt},
      {"5", std::nullopt},
      {"15", std::nullopt},
      {"25:00", std::nullopt},
      {"13pm", std::nullopt},
      {"3:7pm", std::nullopt},
      {"soon", std::nullopt},
      {"3pm tomorrow", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = reset_text_parse(c.words, kResetNowMs);
    if (!c.want_s) {
      EXPECT_EQ(got, std::nullopt) << c.words;
    } else {
      EXPECT_EQ(got, std::optional<int64_t>(*c.want_s * 1000)) << c.words;
    }
  }
}

TEST(ResetTime, UsesTheComputersZone) {
  test::ScopedEnv tz("TZ", "Europe/Paris");
  EXPECT_EQ(reset_text_parse("3pm", kResetNowMs), std::optional<int64_t>(1773151200LL * 1000));
}

}  // namespace
}  // namespace tv
