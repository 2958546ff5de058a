#include "engine/permit/request_kinds.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "engine/permit/rules_file.h"
#include "engine/permit/scope.h"
#include "engine/permit/shell/parser.h"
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
      // A command that writes into the agent's own settings works outside; reading them does not.
      {"Bash", R"({"command":"echo x > .claude/settings.local.json"})", "{}", PermitKind::command_outside},
      {"Bash", R"({"command":"cp a.json .claude/settings.json"})", "{}", PermitKind::command_outside},
      {"Bash", R"({"command":"cat .claude/settings.json"})", "{}", PermitKind::command_inside},
      {"Bash", R"({"command":"ls"})", R"({"blocked_path":"/var"})", PermitKind::command_outside},
      {"Task", "{}", "{}", PermitKind::command_inside},
      {"TodoWrite", "{}", "{}", PermitKind::read_inside},
      {"WebFetch", R"({"url":"https://example.org"})", "{}", PermitKind::web},
      {"mcp__files__list", "{}", "{}", PermitKind::extension},
      {"mcp_files_list", "{}", "{}", PermitKind::other},
      // The agent's own settings are outside even in the project folder.
      {"Write", R"({"file_path":")" + project + R"(/.mcp.json"})", "{}", PermitKind::edit_outside},
      {"Edit", R"({"file_path":")" + project + R"(/.claude/settings.json"})", "{}", PermitKind::edit_outside},
      // A blocked path the program found: in the project it still counts as outside for a
      // left working folder, in an extra folder (not the project) it counts as inside.
      {"Read", R"({"file_path":")" + project + R"(/a"})",
       R"({"blocked_path":")" + project + R"(/a","decision_reason_type":"workingDir"})", PermitKind::read_outside},
      {"Read", R"({"file_path":")" + dir.path() + R"(/extra/a"})",
       R"({"blocked_path":")" + dir.path() + R"(/extra/a","decision_reason_type":"workingDir"})",
       PermitKind::read_inside},
      {"SomethingNew", "{}", "{}", PermitKind::other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(permit_blocked_path(c.tool, kinds_json(c.input), kinds_json(c.request), scope), c.kind)
        << c.tool << " " << c.input << " " << c.request;
  }
}

TEST(RequestKinds, SimilarRules) {
  test::TempDir dir;
  const std::string project = dir.path() + "/proj";
  const PermitScope scope = permit_scope_new(project, std::nullopt);
  struct Case {
    const char* tool;
    std::string input;
    PermitKind kind;
    std::string similar;  // JSON, or "null"
  };
  const Case cases[] = {
      {"Read", R"({"file_path":")" + project + R"(/src/a.cpp"})", PermitKind::read_inside,
       R"({"kind":"folder_read","value":")" + project + R"(/src","tool":"Read","content":"/src/**","may_allow":true})"},
      {"Grep", R"({"pattern":"x","path":"/var/lib/thing"})", PermitKind::read_outside,
       R"({"kind":"folder_read","value":"/var/lib/thing","tool":"Read","content":"//var/lib/thing/**","may_allow":true})"},
      {"Write", R"({"file_path":"/var/lib/thing/b.txt"})", PermitKind::edit_outside,
       R"({"kind":"folder_edit","value":"/var/lib/thing","tool":"Edit","content":"//var/lib/thing/**","may_allow":true})"},
      {"Read", R"({"file_path":"  "})", PermitKind::read_inside, "null"},
      {"Read", "{}", PermitKind::read_inside, "null"},
      {"WebFetch", R"({"url":"https://Docs.Example.ORG:8443/a/b?q=1#top"})", PermitKind::web,
       R"({"kind":"domain","value":"docs.example.org","tool":"WebFetch","content":"domain:docs.example.org","may_allow":true})"},
      {"WebFetch", R"({"url":"docs.example.org/a"})", PermitKind::web, "null"},
      {"WebFetch", R"({"url":"https:///path"})", PermitKind::web, "null"},
      // A host that is no plain name cannot stand in a rule.
      {"WebFetch", R"({"url":"https://a b.example/x"})", PermitKind::web, "null"},
      {"WebFetch", R"({"url":"https://exa)mple.org/x"})", PermitKind::web, "null"},
      {"WebFetch", R"({"url":"http://[::1]:8080/x"})", PermitKind::web,
       R"({"kind":"domain","value":"[::1]","tool":"WebFetch","content":"domain:[::1]","may_allow":true})"},
      {"Bash", R"({"command":"npm run build --watch"})", PermitKind::command_inside,
       R"({"kind":"command_prefix","value":"npm run","tool":"Bash","content":"npm run:*","may_allow":true})"},
      {"Bash", R"({"command":"git -C x status"})", PermitKind::command_inside,
       R"({"kind":"command_prefix","value":"git","tool":"Bash","content":"git:*","may_allow":true})"},
      {"Bash", R"({"command":"./run.sh"})", PermitKind::command_inside, "null"},
      {"Bash", R"({"command":"make; make test"})", PermitKind::command_inside, "null"},
      {"Bash", R"({"command":"curl http://x"})", PermitKind::install,
       R"({"kind":"command_prefix","value":"curl","tool":"Bash","content":"curl:*","may_allow":false})"},
      {"CodexCommand", R"({"command":"ls"})", PermitKind::command_inside, "null"},
      {"mcp__db__query", "{}", PermitKind::extension,
       R"({"kind":"tool","value":"mcp__db__query","tool":"mcp__db__query","content":"","may_allow":true})"},
      {"NotebookRead", "{}", PermitKind::destructive,
       R"({"kind":"tool","value":"NotebookRead","tool":"NotebookRead","content":"","may_allow":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.input);
    const std::optional<Similar> s = permit_request_paths(c.tool, kinds_json(c.input), c.kind, scope);
    EXPECT_EQ(s ? json_dump(similar_to_json(*s)) : "null", c.similar);
    if (s) {
      EXPECT_EQ(similar_from_json(similar_to_json(*s)), s);
    }
  }
}

TEST(RequestKinds, SimilarReadBack) {
  EXPECT_EQ(similar_from_json(kinds_json(R"(["domain","a.org","WebFetch","domain:a.org",true])")),
            (Similar{SimilarKind::domain, "a.org", "WebFetch", "domain:a.org", true}));
  EXPECT_EQ(similar_rule_text(Similar{SimilarKind::tool, "Task", "Task", "", true}), "Task");
  EXPECT_EQ(similar_rule_text(Similar{SimilarKind::domain, "a.org", "WebFetch", "domain:a.org", true}),
            "WebFetch(domain:a.org)");
  for (const char* bad : {R"({"kind":"domain","value":"a","tool":"WebFetch","content":"c"})",
                          R"({"kind":"nope","value":"a","tool":"WebFetch","content":"c","may_allow":true})",
                          R"({"kind":"domain","value":1,"tool":"WebFetch","content":"c","may_allow":true})",
                          R"(["domain","a","WebFetch","c"])", "null", R"("domain")"}) {
    EXPECT_EQ(similar_from_json(kinds_json(bad)), std::nullopt) << bad;
  }
}

TEST(RequestKinds, PartsOfACompoundCommand) {
  test::TempDir dir;
  const std::string project = dir.path() + "/proj";
  const PermitScope scope = permit_scope_new(project, std::nullopt);
  const PermitKinds safe = {PermitKind::read_inside};
  const PermitKinds medium = {PermitKind::read_inside, PermitKind::edit_inside, PermitKind::delete_inside,
                              PermitKind::command_inside, PermitKind::web};
  const Json one = kinds_json(R"({"command":"make"})");
  EXPECT_EQ(permit_command_parts("Bash", one, scope, PermitKind::command_inside, safe), std::nullopt);
  EXPECT_EQ(permit_command_parts("Read", kinds_json(R"({"command":"a; b"})"), scope, PermitKind::read_inside, safe),
            std::nullopt);

  // Every part allowed by the mode: several, nothing listed.
  auto both = permit_command_parts("Bash", kinds_json(R"({"command":"make && make test"})"), scope,
                                   PermitKind::command_inside, medium);
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->several);
  EXPECT_TRUE(both->parts.empty());

  // In safe mode each part is listed once, in order, at most five, and they share a rule.
  auto seven = permit_command_parts(
      "Bash", kinds_json(R"({"command":"make -Ca; make -Cb; make -Ca; make -Cc; make -Cd; make -Ce; make -Cf"})"), scope,
      PermitKind::command_inside, safe);
  ASSERT_TRUE(seven);
  EXPECT_FALSE(seven->several);
  ASSERT_EQ(seven->parts.size(), 5u);
  EXPECT_EQ(seven->parts[0].text, "make -Ca");
  EXPECT_EQ(seven->parts[1].text, "make -Cb");
  EXPECT_EQ(seven->parts[2].text, "make -Cc");
  ASSERT_TRUE(seven->shared);
  EXPECT_EQ(seven->shared->content, "make:*");
  EXPECT_TRUE(seven->shared->may_allow);

  // Parts with different first words share nothing; a quoted word with a space keeps quotes.
  auto mixed = permit_command_parts("Bash", kinds_json(R"({"command":"echo 'a b' && ls"})"), scope,
                                    PermitKind::command_inside, safe);
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->parts.size(), 2u);
  EXPECT_EQ(mixed->parts[0].text, R"(echo "a b")");
  EXPECT_FALSE(mixed->shared);

  // A command rule of the project covers its parts.
  std::filesystem::create_directories(project);
  ASSERT_TRUE(permit_rule_add(project, "allow", "Bash(make:*)", true));
  auto ruled = permit_command_parts("Bash", kinds_json(R"({"command":"make && make test"})"), scope,
                                    PermitKind::command_inside, safe);
  ASSERT_TRUE(ruled);
  EXPECT_TRUE(ruled->parts.empty());

  // A destructive part is never covered, not even by a mode that lets everything through.
  PermitKinds all;
  for (int k = 0; k <= static_cast<int>(PermitKind::other); ++k) all.push_back(static_cast<PermitKind>(k));
  auto wipe = permit_command_parts("Bash", kinds_json(R"({"command":"ls && mkfs.ext4 /dev/sda1"})"), scope,
                                   PermitKind::destructive, all);
  ASSERT_TRUE(wipe);
  EXPECT_FALSE(wipe->several);
  ASSERT_EQ(wipe->parts.size(), 1u);
  EXPECT_EQ(wipe->parts[0].kind, PermitKind::destructive);
}

TEST(RequestKinds, FoldersFromTheProjectsOwnSettings) {
  test::TempDir dir;
  const std::string project = dir.path() + "/proj";
  std::filesystem::create_directories(project + "/.claude");
  test::write_file(project + "/.claude/settings.local.json", R"j({"permissions":{
    "allow":["Read(//srv/shared/docs/**)","Edit(//srv/shared/out/**)","Read(//etc/**)","Bash(ls:*)"],
    "additionalDirectories":["/srv/shared/extra","  ","/","c:/windows/system32","/etc"]}})j");
  const PermitScope scope = permit_extra_dirs(permit_scope_new(project, std::nullopt));
  auto has = [](const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  };
  EXPECT_TRUE(has(scope.extra_folders, "/srv/shared/extra"));
  EXPECT_TRUE(has(scope.exact_paths, "/srv/shared/extra"));
  EXPECT_TRUE(has(scope.extra_folders, "/srv/shared/out"));
  EXPECT_TRUE(has(scope.read_only_folders, "/srv/shared/docs"));
  for (const char* wide : {"/", "c:/windows/system32", "/etc"}) {
    EXPECT_FALSE(has(scope.extra_folders, wide)) << wide;
    EXPECT_FALSE(has(scope.read_only_folders, wide)) << wide;
  }
  EXPECT_EQ(permit_blocked_path("Read", kinds_json(R"({"file_path":"/srv/shared/docs/a.md"})"), Json::object(), scope),
            PermitKind::read_inside);
  EXPECT_EQ(permit_blocked_path("Edit", kinds_json(R"({"file_path":"/srv/shared/docs/a.md"})"), Json::object(), scope),
            PermitKind::edit_outside);
  EXPECT_EQ(permit_blocked_path("Edit", kinds_json(R"({"file_path":"/srv/shared/extra/a.md"})"), Json::object(), scope),
            PermitKind::edit_inside);

  // A worktree brings its main repository along.
  const std::string worktree = dir.path() + "/wt";
  std::filesystem::create_directories(worktree);
  test::write_file(worktree + "/.git", "gitdir: " + dir.path() + "/main/.git/worktrees/wt\n");
  const PermitScope wt = permit_extra_dirs(permit_scope_new(worktree, std::nullopt));
  EXPECT_TRUE(has(wt.extra_folders, dir.path() + "/main"));
}

TEST(RequestKinds, ReadsOutside) {
  test::TempDir dir;
  const std::string project = dir.path() + "/proj";
  const PermitScope scope = permit_scope_new(project, std::nullopt);
  const std::string folder = dir.path() + "/shared";
  std::filesystem::create_directories(folder + "/deep");
  test::write_file(folder + "/deep/notes.txt", "x");
  struct Case {
    const char* tool;
    std::string input;
    PermitKind kind;
    std::optional<std::string> reason;
    bool secret;
  };
  const Case cases[] = {
      {"Read", R"({"file_path":"/var/lib/x/readme.md"})", PermitKind::read_outside, std::nullopt, false},
      {"LS", R"({"path":"/var/lib/x"})", PermitKind::read_outside, std::nullopt, false},
      {"Grep", R"({"path":")" + folder + R"("})", PermitKind::read_outside, std::nullopt, false},
      {"Read", R"({"file_path":"/var/lib/x/.env"})", PermitKind::read_outside, "keys are kept in /var/lib/x/.env", true},
      {"Read", R"({"file_path":"/home/u/.ssh/id_ed25519"})", PermitKind::read_outside,
       "keys are kept in /home/u/.ssh/id_ed25519", true},
      {"Read", R"({"file_path":"//server/share/a"})", PermitKind::read_outside,
       "a path of another machine, or one in its long form", false},
      {"Read", "{}", PermitKind::read_outside, "the file it reads is not written out", false},
      {"Read", R"({"file_path":"~/a"})", PermitKind::read_outside, "the file it reads is not written out", false},
      {"Edit", R"({"file_path":"/var/lib/x/a"})", PermitKind::read_outside, "a tool that is not known to only read",
       false},
      {"Edit", R"({"file_path":"/var/lib/x/a"})", PermitKind::edit_outside,
       "no request about reading outside the project", false},
      // A command outside is plain when it only looks.
      {"Bash", R"({"command":"cat ../shared/deep/notes.txt"})", PermitKind::command_outside, std::nullopt, false},
      {"Bash", R"({"command":"cat /var/lib/x/.env"})", PermitKind::command_outside,
       "keys are kept in /var/lib/x/.env", true},
      {"Bash", R"({"command":"cp ../shared/deep/notes.txt ."})", PermitKind::command_outside,
       "a program that is not known to only look: cp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.input);
    const OutsideLook look = permit_read_outside_text(c.tool, kinds_json(c.input), Json::object(), c.kind, scope);
    EXPECT_EQ(look.reason, c.reason);
    EXPECT_EQ(look.secret, c.secret);
  }
  // A search is judged by what it reaches below the folder; the temporary folder counts as
  // inside, so what lies there is no secret of the person's.
  test::write_file(folder + "/deep/server.pem", "x");
  const OutsideLook in_temp =
      permit_read_outside_text("Grep", kinds_json(R"({"path":")" + folder + R"("})"), Json::object(),
                               PermitKind::read_outside, scope);
  EXPECT_FALSE(in_temp.reason);
  const OutsideLook keys = permit_read_outside_text("Grep", kinds_json(R"({"path":"/var/lib/x/.ssh"})"),
                                                    Json::object(), PermitKind::read_outside, scope);
  EXPECT_EQ(keys.reason, "keys are kept in /var/lib/x/.ssh");
  EXPECT_TRUE(keys.secret);
}

}  // namespace
}  // namespace tv
