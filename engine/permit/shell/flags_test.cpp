#include "engine/permit/shell/flags.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

TEST(RuleMatchShellKind, FirstFlagInOrderWins) {
  auto f = [](auto set) {
    ShellFlags flags;
    set(flags);
    return flags;
  };
  struct Case {
    const char* what;
    ShellFlags flags;
    PermitKind kind;
  } cases[] = {
      {"nothing", {}, PermitKind::command_inside},
      {"deletes", f([](ShellFlags& x) { x.deletes = true; }), PermitKind::delete_inside},
      {"works outside", f([](ShellFlags& x) { x.works_outside = true; }), PermitKind::command_outside},
      {"installs", f([](ShellFlags& x) { x.installs = true; }), PermitKind::install},
      {"deletes outside", f([](ShellFlags& x) { x.deletes_outside = x.deletes = true; }),
       PermitKind::delete_outside},
      {"destroys outside", f([](ShellFlags& x) { x.destroys_outside = true; }), PermitKind::destructive},
      {"destroys disk", f([](ShellFlags& x) { x.destroys_disk = true; }), PermitKind::destructive},
      {"destroys database", f([](ShellFlags& x) { x.destroys_database = true; }), PermitKind::destructive},
      {"deletes outside and installs", f([](ShellFlags& x) { x.deletes_outside = x.installs = true; }),
       PermitKind::delete_outside},
      {"deletes inside and works outside", f([](ShellFlags& x) { x.deletes = x.works_outside = true; }),
       PermitKind::command_outside},
      {"installs and works outside", f([](ShellFlags& x) { x.installs = x.works_outside = true; }),
       PermitKind::install},
      {"every flag", f([](ShellFlags& x) {
         x.deletes = x.deletes_outside = x.destroys_outside = x.works_outside = x.destroys_disk =
             x.destroys_database = x.installs = true;
       }),
       PermitKind::destructive},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_flags_kind(c.flags), c.kind) << c.what;
}

}  // namespace
}  // namespace tv
