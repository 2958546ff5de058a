#include "engine/run/request_kinds.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/permit/rules_file.h"
#include "engine/permit/shell/parser.h"
#include "engine/run/env.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

Json kinds_json(std::string_view text) { return *json_parse_strict(text); }

TEST(RequestKinds, KindOfARequest) {
  test::TempDir dir;
  const std::string project = dir.path() + "/proj";
  PermitScope scope = permit_scope_new(project, std::nullopt);
  scope.extra_folders.push_back(dir.path() + "/extra");
  struct Case {
    const char* tool;
    std::string input;
    std::string request;
    PermitKind kind;
  };
  const Case cases[] = {
      {"Read", R"({"file_path":")" + project + R"(/a.txt"})", "{}", PermitKind::read_inside},
      {"Read", R"({"file_path":"a.txt"})", "{}", PermitKind::read_inside},
      {"Read", R"({"file_path":"/etc/passwd"})", "{}", PermitKind::read_outside},
      {"Read", R"({"file_path":")" + project + R"(/../../../etc/shadow"})", "{}", PermitKind::read_outside},
      {"Grep", R"({"pattern":"x"})", "{}", PermitKind::read_inside},
      // The program's own word that the working folder was left turns a pathless request out.
      {"Grep", R"({"pattern":"x"})", R"({"blocked_path":"/etc","decision_reason_type":"workingDir"})",
       PermitKind::read_outside},
      {"Write", R"({"file_path":")" + project + R"(/b.txt"})", "{}", PermitKind::edit_inside},
      {"Edit", R"({"file_path":")" + dir.path() + R"(/extra/c.txt"})", "{}", PermitKind::edit_inside},
      {"Edit", R"({"file_path":"/usr/lib/x"})", "{}", PermitKind::edit_outside},
      {"Bash", R"({"command":"ls"})", "{}", PermitKind::command_inside},
      {"Bash", R"({"command":"ls"})", R"({"blocked_path":"/var"})", PermitKind::command_outside},
      {"Task", "{}", "{}", PermitKind::command_inside},
      {"TodoWrite", "{}", "{}", PermitKind::read_inside},
      {"WebFetch", R"({"url":"https://example.org"})", "{}", PermitKind::web},
      {"mcp__files__list", "{}", "{}", PermitKind::extension},
      {"SomethingNew", "{}", "{}", PermitKind::other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(permit_blocked_path(c.tool, kinds_json(c.input), kinds_json(c.request), scope), c.kind)
        << c.tool << " " << c.input << " " << c.request;
  }
}

}  // namespace
}  // namespace tv
