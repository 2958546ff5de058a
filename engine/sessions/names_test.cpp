#include "engine/sessions/names.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

TEST(Names, ContinuationNotes) {
  struct Case {
    std::string in, want;
  };
  const std::string nine = "\u06F9";
  const Case cases[] = {
      {"[Tollivane] This session continues the session \"Refactor\".", "Refactor 2"},
      {"  [Tollivane] This session continues the session \"Refactor 2\".", "Refactor 3"},
      {"[Tollivane] This session continues the session \"Plan2\"", "Plan2 2"},
      {"[Tollivane] \u0627\u06CC\u0646 \u00ABPlan " + nine + "\u00BB", "Plan 10"},
      {"[Tollivane] \u300C77\u300D", "77 2"},
      {"  [Tollivane] nothing named here", "  [Tollivane] nothing named here"},
      {"[Tollivane] This session continues the session \"Open \u00ABx\u00BB", "[Tollivane] This session continues the session \"Open \u00ABx\u00BB"},
      {"[Tollivane] This session continues the session \"   \"", "[Tollivane] This session continues the session \"   \""},
      {"Fix the build", "Fix the build"},
      {"[Tollivane]", "[Tollivane]"},
  };
  for (auto& c : cases) EXPECT_EQ(studio_note_continued_from(c.in), c.want) << c.in;
}

TEST(Names, NextNumber) {
  EXPECT_EQ(name_next_number("Plan " + std::string("\u06F9"), true), "Plan \u06F1\u06F0");
  EXPECT_EQ(name_next_number(" Refactor  41 ", false), "Refactor 42");
  EXPECT_EQ(name_next_number("v 1\u06F2", false), "v 13");  // the two digit kinds mixed
  EXPECT_EQ(name_next_number("", false), " 2");
  EXPECT_EQ(name_next_number("x 99999999999999999999999", false), "x 18446744073709551615");
}

}  // namespace
}  // namespace tv
