// Test helpers: a project folder in a temporary folder with a few files, and tables of shell
// commands with the objection each gives ("" when it only looks).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>

#include "engine/permit/looks/walk.h"
#include "tests/support/temp_dir.h"

namespace tv::test {

struct LookCase {
  const char* command;
  const char* why;  // "" when the command only looks
};

class LookTables : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.file("p/src"));
    write_file(dir_.file("p/notes.txt"), "n");
    write_file(dir_.file("p/data.json"), "{}");
    project_.project_folder = dir_.file("p");
  }
  std::string why_of(const char* tool, const std::string& command) {
    const LookOutcome out = look_shell_command(tool, command, project_);
    return out ? out->why : std::string();
  }
  void run_table(std::span<const LookCase> cases, const char* tool = "Bash") {
    for (const LookCase& c : cases) EXPECT_EQ(why_of(tool, c.command), c.why) << c.command;
  }
  TempDir dir_;
  ShellProject project_;
};

}  // namespace tv::test
