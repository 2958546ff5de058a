// The verdict on tool requests, judged from plain inputs in a temporary project folder: no
// run and no database.
#include "engine/permit/verdict.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "engine/permit/choices.h"
#include "engine/permit/kinds.h"
#include "engine/permit/rules_file.h"
#include "engine/permit/scope.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 11> kWhyWords = {
    "persons_question", "stopping", "deny_rule",    "earlier_yes", "allow_rule", "mode",
    "parts",            "session_grant", "program_mark", "guarded",     "not_covered"};
constexpr std::array<std::string_view, 4> kOutcomeWords = {"allow", "deny", "ask", "not_permission"};

std::string verdict_words(VerdictOutcome outcome, VerdictWhy why) {
  return std::string(kOutcomeWords[static_cast<size_t>(outcome)]) + " by " +
         std::string(kWhyWords[static_cast<size_t>(why)]);
}

PermitState mode_state(PermitMode mode) {
  PermitState state;
  state.chosen = mode;
  state.mode = mode;
  state.unasked = permit_mode_allowed_kinds(mode, {});
  return state;
}

// The same mode as a project's own choice, which never lets a destruction through.
PermitState project_mode_state(PermitMode mode) {
  PermitState state = mode_state(mode);
  state.unasked = permit_project_allowed_kinds(mode, {});
  return state;
}

std::vector<PermitRule> rules_of(std::initializer_list<std::pair<const char*, const char*>> texts) {
  std::vector<PermitRule> out;
  for (const auto& [behavior, text] : texts) out.push_back(permit_rule_parse(behavior, text));
  return out;
}

struct VerdictSetup {
  test::TempDir dir;
  std::string project = dir.file("proj");
  // Not under the temporary folder, which counts as inside; it need not exist.
  std::string outside = "/var/lib/tollivane-verdict-outside";
  std::string data = dir.file("data");

  VerdictSetup() {
    fs::create_directories(project + "/src");
    fs::create_directories(project + "/.git/hooks");
    fs::create_directories(data);
    test::write_file(data + "/engine.json", "{}");
  }

  VerdictInput input(std::string_view tool, const Json& tool_input, PermitState mode,
                     const Json& marks = Json::object()) const {
    VerdictInput in;
    in.request_id = "r1";
    in.request = Json{{"subtype", "can_use_tool"}, {"tool_name", tool}, {"input", tool_input}};
    for (auto it = marks.begin(); it != marks.end(); ++it) in.request[it.key()] = it.value();
    in.scope = permit_scope_new(project, std::nullopt);
    in.scope.data_folder = data;
    in.mode = std::move(mode);
    return in;
  }
};

struct Case {
  std::string name;
  VerdictInput in;
  VerdictOutcome outcome;
  VerdictWhy why;
  std::string group;  // the request's kind as the description names it; "" to skip
};

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Verdict v = permit_verdict(c.in);
    EXPECT_EQ(verdict_words(v.outcome, v.why), verdict_words(c.outcome, c.why)) << v.ask.dump();
    if (!c.group.empty()) {
      EXPECT_EQ(v.ask["group"], c.group) << v.ask.dump();
    }
    // The description says the same as the verdict; under the stop it still tells what the
    // request would have been without it.
    if (c.outcome != VerdictOutcome::not_permission) {
      EXPECT_EQ(v.ask["request_id"], "r1");
      if (c.why != VerdictWhy::stopping) {
        EXPECT_EQ(v.ask["unasked"], c.outcome == VerdictOutcome::allow) << v.ask.dump();
      }
    }
    if (c.outcome == VerdictOutcome::allow) {
      EXPECT_EQ(v.answer, Json({{"behavior", "allow"}}));
    } else if (c.outcome == VerdictOutcome::deny) {
      EXPECT_EQ(v.answer["behavior"], "deny");
    } else {
      EXPECT_TRUE(v.answer.is_null()) << v.answer.dump();
    }
  }
}

TEST(PermitVerdict, EachModeLetsItsKindsThrough) {
  const VerdictSetup s;
  const std::string P = s.project;
  const Json read_in = {{"file_path", P + "/src/a.txt"}};
  const Json write_in = {{"file_path", P + "/src/b.txt"}, {"content", "x"}};
  const Json read_out = {{"file_path", s.outside + "/notes.txt"}};
  const Json wipe = {{"command", "mkfs.ext4 /dev/sda1"}};
  const Json fetch = {{"url", "https://example.org/a"}};
  std::vector<Case> cases = {
      {"safe reads inside", s.input("Read", read_in, mode_state(PermitMode::safe)), VerdictOutcome::allow,
       VerdictWhy::mode, "read_inside"},
      {"safe asks a write", s.input("Write", write_in, mode_state(PermitMode::safe)), VerdictOutcome::ask,
       VerdictWhy::not_covered, "edit_inside"},
      {"medium writes inside", s.input("Write", write_in, mode_state(PermitMode::medium)), VerdictOutcome::allow,
       VerdictWhy::mode, "edit_inside"},
      {"medium asks a read outside", s.input("Read", read_out, mode_state(PermitMode::medium)),
       VerdictOutcome::ask, VerdictWhy::not_covered, "read_outside"},
      {"full reads outside", s.input("Read", read_out, mode_state(PermitMode::full)), VerdictOutcome::allow,
       VerdictWhy::mode, "read_outside"},
      {"full fetches", s.input("WebFetch", fetch, mode_state(PermitMode::full)), VerdictOutcome::allow,
       VerdictWhy::mode, "web"},
      {"the global full mode lets a destruction through", s.input("Bash", wipe, mode_state(PermitMode::full)),
       VerdictOutcome::allow, VerdictWhy::mode, "destructive"},
      {"a project's full mode asks a destruction", s.input("Bash", wipe, project_mode_state(PermitMode::full)),
       VerdictOutcome::ask, VerdictWhy::not_covered, "destructive"},
      {"a question for the person", s.input("AskUserQuestion", Json::object(), mode_state(PermitMode::full)),
       VerdictOutcome::not_permission, VerdictWhy::persons_question, ""},
      {"a request that needs the person", s.input("Read", read_in, mode_state(PermitMode::full),
                                                  {{"requires_user_interaction", true}}),
       VerdictOutcome::not_permission, VerdictWhy::persons_question, ""},
      {"leaving plan mode", s.input("ExitPlanMode", Json::object(), mode_state(PermitMode::full)),
       VerdictOutcome::not_permission, VerdictWhy::persons_question, ""},
  };
  expect_cases(cases);
  const Verdict mode = permit_verdict(s.input("Write", write_in, mode_state(PermitMode::medium)));
  EXPECT_EQ(mode.ask["mode"], "medium");
  EXPECT_EQ(mode.kind, PermitKind::edit_inside);
  EXPECT_TRUE(permit_verdict(s.input("AskUserQuestion", Json::object(), mode_state(PermitMode::full))).ask.is_null());
}

TEST(PermitVerdict, RulesEarlierYesesAndTheStop) {
  const VerdictSetup s;
  const std::vector<PermitRule> rules =
      rules_of({{"deny", "Bash(rm:*)"}, {"allow", "Bash(rm:*)"}, {"allow", "Bash(make:*)"},
                {"allow", "Bash(mkfs.ext4:*)"}, {"allow", "Edit(/.claude/**)"}});
  auto with = [&](VerdictInput in, bool once, bool stop = false) {
    in.rules = rules;
    in.allowed_once = once;
    in.stop_after_step = stop;
    return in;
  };
  const PermitState safe = mode_state(PermitMode::safe);
  const Json rm = {{"command", "rm -rf build"}};
  const Json make = {{"command", "make"}};
  const Json npm = {{"command", "npm test"}};
  const Json wipe = {{"command", "mkfs.ext4 /dev/sda1"}};
  const Json settings = {{"file_path", s.project + "/.claude/settings.json"}, {"old_string", "a"}, {"new_string", "b"}};
  std::vector<Case> cases = {
      {"a deny rule beats its allow twin", with(s.input("Bash", rm, safe), false), VerdictOutcome::deny,
       VerdictWhy::deny_rule, ""},
      {"a deny rule beats an earlier yes", with(s.input("Bash", rm, safe), true), VerdictOutcome::deny,
       VerdictWhy::deny_rule, ""},
      {"a deny rule beats the full mode", with(s.input("Bash", rm, mode_state(PermitMode::full)), false),
       VerdictOutcome::deny, VerdictWhy::deny_rule, ""},
      {"an allow rule", with(s.input("Bash", make, safe), false), VerdictOutcome::allow, VerdictWhy::allow_rule,
       "command_inside"},
      {"an earlier yes comes first", with(s.input("Bash", make, safe), true), VerdictOutcome::allow,
       VerdictWhy::earlier_yes, ""},
      {"no rule: asked", with(s.input("Bash", npm, safe), false), VerdictOutcome::ask, VerdictWhy::not_covered,
       ""},
      {"an earlier yes to the very request", with(s.input("Bash", npm, safe), true), VerdictOutcome::allow,
       VerdictWhy::earlier_yes, ""},
      // A destruction is asked every time: neither a rule nor an earlier yes answers it.
      {"an allow rule never covers a destruction", with(s.input("Bash", wipe, safe), false), VerdictOutcome::ask,
       VerdictWhy::not_covered, "destructive"},
      {"an earlier yes never covers a destruction", with(s.input("Bash", wipe, safe), true), VerdictOutcome::ask,
       VerdictWhy::not_covered, "destructive"},
      // No allow rule opens the agent's own settings.
      {"an allow rule never opens the agent's settings", with(s.input("Edit", settings, safe), false),
       VerdictOutcome::ask, VerdictWhy::guarded, "edit_outside"},
      // The stop beats every yes, and a deny rule too.
      {"the stop beats an allow rule", with(s.input("Bash", make, safe), true, true), VerdictOutcome::deny,
       VerdictWhy::stopping, ""},
      {"the stop beats a deny rule", with(s.input("Bash", rm, safe), false, true), VerdictOutcome::deny,
       VerdictWhy::stopping, ""},
  };
  expect_cases(cases);

  const Verdict denied = permit_verdict(with(s.input("Bash", rm, safe), false));
  EXPECT_EQ(denied.ask["refused_by"], "Bash(rm:*)");
  EXPECT_EQ(denied.answer, permit_deny_by_rule_answer("Bash(rm:*)"));
  const Verdict stopped = permit_verdict(with(s.input("Bash", make, safe), false, true));
  EXPECT_EQ(stopped.answer["message"], kStopAfterStepMessage);
  EXPECT_EQ(stopped.answer["interrupt"], true);
  const Verdict before = permit_verdict(with(s.input("Bash", npm, safe), true));
  EXPECT_EQ(before.ask["allowed_before"], true);
  EXPECT_EQ(permit_verdict(with(s.input("Bash", npm, safe), false)).ask["allowed_before"], false);
}

TEST(PermitVerdict, WhatTheProgramMarkedOrWhatIsGuardedIsThePersons) {
  const VerdictSetup s;
  const PermitState full = mode_state(PermitMode::full);
  const Json safety = {{"decision_reason_type", "safetyCheck"}, {"decision_reason", "Brace expansion"}};
  const Json ls = {{"command", "ls -la"}};
  const Json git_config = {{"file_path", s.project + "/.git/config"}, {"content", "x"}};
  const Json data_read = {{"file_path", s.data + "/engine.json"}};
  auto with = [](VerdictInput in, std::vector<PermitRule> rules, bool once, bool granted) {
    in.rules = std::move(rules);
    in.allowed_once = once;
    in.read_outside_granted = granted;
    return in;
  };
  const std::vector<PermitRule> allow_ls = rules_of({{"allow", "Bash(ls:*)"}});
  std::vector<Case> cases = {
      {"marked in the full mode", with(s.input("Bash", ls, full, safety), {}, false, false), VerdictOutcome::ask,
       VerdictWhy::program_mark, ""},
      {"marked beside an allow rule", with(s.input("Bash", ls, mode_state(PermitMode::safe), safety), allow_ls,
                                           false, false),
       VerdictOutcome::ask, VerdictWhy::program_mark, ""},
      {"marked beside the session's grant", with(s.input("Bash", ls, full, safety), {}, false, true),
       VerdictOutcome::ask, VerdictWhy::program_mark, ""},
      {"marked, but the person said yes before", with(s.input("Bash", ls, full, safety), {}, true, false),
       VerdictOutcome::allow, VerdictWhy::earlier_yes, ""},
      {"the unmarked twin", with(s.input("Bash", ls, mode_state(PermitMode::safe)), allow_ls, false, false),
       VerdictOutcome::allow, VerdictWhy::allow_rule, ""},
      {"the plain outside mark is no program mark",
       with(s.input("Bash", ls, full, {{"decision_reason_type", "workingDir"}, {"blocked_path", s.project}}), {},
            false, false),
       VerdictOutcome::allow, VerdictWhy::mode, ""},
      {"the repository's configuration", with(s.input("Write", git_config, full), {}, false, false),
       VerdictOutcome::ask, VerdictWhy::guarded, ""},
      {"the repository's configuration after a yes", with(s.input("Write", git_config, full), {}, true, false),
       VerdictOutcome::allow, VerdictWhy::earlier_yes, ""},
      {"the engine's data", with(s.input("Read", data_read, full), {}, false, true), VerdictOutcome::ask,
       VerdictWhy::guarded, ""},
  };
  expect_cases(cases);

  const Verdict marked = permit_verdict(with(s.input("Bash", ls, full, safety), {}, false, false));
  EXPECT_EQ(marked.ask["program_mark"], "Brace expansion");
  EXPECT_FALSE(marked.ask.contains("guarded"));
  const Verdict guarded = permit_verdict(with(s.input("Write", git_config, full), {}, false, false));
  EXPECT_EQ(guarded.ask["guarded"], true);
  EXPECT_FALSE(guarded.ask.contains("program_mark"));
}

TEST(PermitVerdict, TheSessionsGrantCoversAPlainReadOutside) {
  const VerdictSetup s;
  const PermitState medium = mode_state(PermitMode::medium);
  auto granted = [](VerdictInput in, bool grant, std::optional<Json> helper = std::nullopt) {
    in.read_outside_granted = grant;
    in.helper = std::move(helper);
    return in;
  };
  const Json notes = {{"file_path", s.outside + "/notes.txt"}};
  const Json secret = {{"file_path", s.outside + "/.env"}};
  const Json cat = {{"command", "cat " + s.outside + "/notes.txt"}};
  const Json copy = {{"command", "cat " + s.outside + "/a.txt > " + s.outside + "/b.txt"}};
  std::vector<Case> cases = {
      {"a read outside under the grant", granted(s.input("Read", notes, medium), true), VerdictOutcome::allow,
       VerdictWhy::session_grant, "read_outside"},
      {"a read outside without it", granted(s.input("Read", notes, medium), false), VerdictOutcome::ask,
       VerdictWhy::not_covered, "read_outside"},
      {"a secret is never covered", granted(s.input("Read", secret, medium), true), VerdictOutcome::ask,
       VerdictWhy::not_covered, "read_outside"},
      {"a command that only looks", granted(s.input("Bash", cat, medium), true), VerdictOutcome::allow,
       VerdictWhy::session_grant, ""},
      {"a command that writes outside", granted(s.input("Bash", copy, medium), true), VerdictOutcome::ask,
       VerdictWhy::not_covered, ""},
      {"a helper command gets no grant", granted(s.input("Read", notes, medium), true, Json{{"verb", "open"}}),
       VerdictOutcome::ask, VerdictWhy::not_covered, ""},
  };
  expect_cases(cases);

  const Verdict by = permit_verdict(granted(s.input("Read", notes, medium), true));
  EXPECT_EQ(by.ask["by_session"], "read_outside");
  const Verdict offered = permit_verdict(granted(s.input("Read", notes, medium), false));
  EXPECT_EQ(offered.ask["session"], Json({{"kind", "read_outside"}}));
  EXPECT_FALSE(offered.ask.contains("why_single"));
  const Verdict kept = permit_verdict(granted(s.input("Read", secret, medium), true));
  EXPECT_FALSE(kept.ask.contains("session"));
  EXPECT_EQ(kept.ask["why_single"], "secret");
  EXPECT_TRUE(kept.ask["similar"].is_null());
  const Verdict helper = permit_verdict(granted(s.input("Read", notes, medium), true, Json{{"verb", "open"}}));
  EXPECT_EQ(helper.ask["helper"], Json({{"verb", "open"}}));
  for (const char* key : {"session", "by_session", "why_single"}) EXPECT_FALSE(helper.ask.contains(key)) << key;
}

TEST(PermitVerdict, ACompoundCommandByItsParts) {
  const VerdictSetup s;
  auto ruled = [](VerdictInput in) {
    in.rules = rules_of({{"allow", "Bash(make:*)"}, {"allow", "Bash(git status:*)"}});
    return in;
  };
  const PermitState safe = mode_state(PermitMode::safe);
  const Json both = {{"command", "make && git status --short"}};
  const Json one = {{"command", "make && npm test"}};
  const Json wipe = {{"command", "make && mkfs.ext4 /dev/sda1"}};
  std::vector<Case> cases = {
      {"every part has a rule", ruled(s.input("Bash", both, safe)), VerdictOutcome::allow, VerdictWhy::parts,
       "command_inside"},
      {"one part has none", ruled(s.input("Bash", one, safe)), VerdictOutcome::ask, VerdictWhy::not_covered,
       "command_inside"},
      {"a destructive part", ruled(s.input("Bash", wipe, safe)), VerdictOutcome::ask, VerdictWhy::not_covered,
       "destructive"},
      {"no rules read", s.input("Bash", both, safe), VerdictOutcome::ask, VerdictWhy::not_covered, ""},
  };
  expect_cases(cases);

  const Verdict by_parts = permit_verdict(ruled(s.input("Bash", both, safe)));
  EXPECT_EQ(by_parts.ask["by_parts"], true);
  EXPECT_FALSE(by_parts.ask.contains("parts"));
  const Verdict listed = permit_verdict(ruled(s.input("Bash", one, safe)));
  EXPECT_EQ(listed.ask["parts"], Json::array({Json{{"text", "npm test"}, {"group", "command_inside"}}}));
  EXPECT_EQ(listed.ask["similar"]["content"], "npm test:*");
  const Verdict wiped = permit_verdict(ruled(s.input("Bash", wipe, safe)));
  ASSERT_EQ(wiped.ask["parts"].size(), 1u);
  EXPECT_EQ(wiped.ask["parts"][0]["group"], "destructive");
}

TEST(PermitVerdict, FoldersFromTheRulesAndTheNotesFolder) {
  const VerdictSetup s;
  const std::string extra = s.dir.file("shared/extra");
  const std::string memory = s.dir.file("config/projects/x/memory");
  fs::create_directories(extra);
  fs::create_directories(memory);
  const PermitState medium = mode_state(PermitMode::medium);
  const Json write_extra = {{"file_path", extra + "/a.txt"}, {"content", "x"}};
  const Json read_notes = {{"file_path", memory + "/MEMORY.md"}};
  auto folders = [&](VerdictInput in, bool once = false) {
    in.rules = rules_of({{"allow", ("Folder(" + extra + ")").c_str()}});
    in.scope.notes_folder = std::make_pair(memory, std::string("shared_file"));
    // The temporary folder would let these through by itself.
    in.scope.temp_folder.reset();
    in.allowed_once = once;
    return in;
  };
  VerdictInput bare = s.input("Write", write_extra, medium);
  bare.scope.temp_folder.reset();
  std::vector<Case> cases = {
      {"a folder the project's settings add", folders(s.input("Write", write_extra, medium)), VerdictOutcome::allow,
       VerdictWhy::mode, "edit_inside"},
      {"the same folder without the rule", bare, VerdictOutcome::ask, VerdictWhy::not_covered, "edit_outside"},
      {"the open notes folder", folders(s.input("Read", read_notes, medium)), VerdictOutcome::allow,
       VerdictWhy::mode, "read_inside"},
      {"the open notes folder after a yes", folders(s.input("Read", read_notes, medium), true),
       VerdictOutcome::allow, VerdictWhy::earlier_yes, "read_inside"},
  };
  expect_cases(cases);

  const Verdict added = permit_verdict(folders(s.input("Write", write_extra, medium)));
  EXPECT_NE(std::find(added.scope.extra_folders.begin(), added.scope.extra_folders.end(), extra),
            added.scope.extra_folders.end());
  // The notes folder is recorded as opened only when the mode let the read through by it.
  const Verdict notes = permit_verdict(folders(s.input("Read", read_notes, medium)));
  EXPECT_TRUE(notes.notes_opened);
  EXPECT_EQ(notes.ask["notes"], Json({{"folder", memory}, {"by", "shared_file"}}));
  EXPECT_FALSE(permit_verdict(folders(s.input("Read", read_notes, medium), true)).notes_opened);
  EXPECT_FALSE(added.notes_opened);
  EXPECT_FALSE(added.ask.contains("notes"));
}

}  // namespace
}  // namespace tv
