#include "engine/api/projects.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/clock.h"
#include "engine/core/context.h"
#include "engine/store/db.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kDayMs = 86400000;

// A real database in a temp folder, rows seeded by the test, commands sent through the
// dispatcher, and an event sink that records what the studios would receive.
class ApiProjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.db = dir_.db();
    ctx_.db->set_claude_dir(std::nullopt);
    ctx_.first_scan = std::make_shared<FirstScanState>();
    ctx_.events = [this](std::string_view name, const Json& payload) {
      events_.push_back(std::string(name) + " " + payload.dump());
    };
  }

  ApiOutcome run(std::string_view name, const Json& args = Json::object()) { return api_dispatch(ctx_, name, args); }

  /// The answer's JSON; fails the test when the command was not answered.
  Json answer(std::string_view name, const Json& args = Json::object()) {
    auto out = run(name, args);
    EXPECT_TRUE(out.is_answered()) << name << " " << args.dump() << " -> "
                                   << (out.is_refused() ? out.refusal.get().dump() : "not mine");
    return out.is_answered() ? Json::parse(out.answer) : Json();
  }

  /// The refusal's words; fails the test when the command was not refused.
  std::string refusal(std::string_view name, const Json& args) {
    auto out = run(name, args);
    EXPECT_TRUE(out.is_refused()) << name << " " << args.dump() << " -> " << out.answer;
    return out.is_refused() && out.refusal.get().is_string() ? out.refusal.get().get<std::string>() : "";
  }

  void sql(const std::string& text) {
    auto conn = ctx_.db->lock();
    auto r = conn->exec(text);
    ASSERT_TRUE(r.has_value()) << r.error().display() << "\n" << text;
  }

  struct P {
    std::string name;
    int hidden = 0, owner_hidden = 0, archived = 0, added = 1, pinned = 0;
  };
  int64_t project(const P& p) {
    auto conn = ctx_.db->lock();
    auto r = conn->run(
        "INSERT INTO projects(path, path_key, name, kind, hidden, owner_hidden, archived, added, pinned, created_at) "
        "VALUES(?1, ?2, ?3, 'real', ?4, ?5, ?6, ?7, ?8, '2025-01-01T00:00:00.000Z')",
        "/w/" + p.name, "\\w\\" + p.name, p.name, p.hidden, p.owner_hidden, p.archived, p.added, p.pinned);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return conn->last_insert_rowid();
  }

  struct S {
    std::string id;
    int64_t project = 0;
    int64_t mtime = 0;
    std::string tail = "assistant_end";
    std::string open_tools = "{}";
    int automated = 0, archived = 0;
    bool seen = true;
    std::string last_activity{};
  };
  void session(const S& s) {
    auto conn = ctx_.db->lock();
    auto r = conn->run(
        "INSERT INTO sessions(id, provider, native_id, project_id, file_path, file_key, file_mtime, seen_mtime, tail, "
        "open_tools, automated, archived, last_activity) VALUES(?1, 'claude', '', ?2, ?3, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
        "?10)",
        s.id, s.project, "/logs/" + s.id, s.mtime, s.seen ? s.mtime : int64_t{0}, s.tail, s.open_tools, s.automated,
        s.archived, s.last_activity.empty() ? std::optional<std::string>() : std::optional<std::string>(s.last_activity));
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }

  /// hidden, owner_hidden, archived, pinned and name of a row, e.g. "1 1 0 0 Alpha".
  std::string row(int64_t id) {
    auto conn = ctx_.db->lock();
    auto st = conn->query("SELECT hidden, owner_hidden, archived, pinned, name FROM projects WHERE id=?1", id);
    EXPECT_TRUE(st.has_value());
    auto has = st->step();
    if (!has || !*has) return "none";
    return std::to_string(st->int64(0)) + " " + std::to_string(st->int64(1)) + " " + std::to_string(st->int64(2)) +
           " " + std::to_string(st->int64(3)) + " " + st->text(4);
  }

  std::vector<std::string> take_events() { return std::exchange(events_, {}); }

  test::TempDb dir_;
  EngineContext ctx_;
  std::vector<std::string> events_;
  const int64_t now_ = now_ms();
};

const std::string kChanged = "sessions-changed []";

TEST_F(ApiProjectsTest, OnlyItsOwnNamesAreTaken) {
  for (std::string name : {"", "proj", "project", "Projects", "projects_tidy_now", "projects_unarchive_all_"}) {
    EXPECT_TRUE(api_projects_dispatch(ctx_, name, Json::object()).is_not_mine()) << name;
  }
  // A project command is answered here even when its arguments are not an object.
  EXPECT_EQ(refusal("project_hide", Json::array()), "the request does not say `id`");
}

TEST_F(ApiProjectsTest, ListCountsSessionsAndOrdersByNewestLog) {
  const int64_t quiet = project({"Quiet"});
  const int64_t busy = project({.name = "Busy", .added = 0});
  const int64_t hidden = project({.name = "Hidden", .hidden = 1, .owner_hidden = 1});
  const int64_t archived = project({.name = "Old", .hidden = 1, .archived = 1});
  project({.name = "Stray", .added = 0});  // never added, no sessions: never listed
  const int64_t robots = project({.name = "Robots", .added = 0});

  session({.id = "q1", .project = quiet, .mtime = now_ - 30 * kDayMs, .last_activity = "2025-01-02"});
  session({.id = "b1", .project = busy, .mtime = now_ - 1000, .tail = "user_prompt", .last_activity = "late"});
  session({.id = "b2", .project = busy, .mtime = now_ - 2000, .tail = "assistant_busy",
           .open_tools = R"({"t":{"name":"PermissionRequest"}})"});
  session({.id = "b3", .project = busy, .mtime = now_ - 3000, .open_tools = R"({"t":{"name":"AskUserQuestion"}})"});
  session({.id = "b4", .project = busy, .mtime = now_ - 4000, .seen = false});
  session({.id = "b5", .project = busy, .mtime = now_ - 5000, .tail = "user_prompt", .archived = 1});
  session({.id = "b6", .project = busy, .mtime = now_, .tail = "user_prompt", .automated = 1});
  session({.id = "h1", .project = hidden, .mtime = now_ - 10 * kDayMs});
  session({.id = "r1", .project = robots, .mtime = now_, .automated = 1});

  auto list = answer("projects");
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0].dump(),
            R"({"id":)" + std::to_string(busy) +
                R"(,"name":"Busy","description":"","path":"/w/Busy","kind":"real","hidden":false,"priority":0,)"
                R"("account_id":0,"added":false,"pinned":false,"renames":true,"sessions":4,"automated_sessions":1,)"
                R"("working":1,"needs_owner":2,"waiting_permission":1,"finished_unseen":1,"last_activity":"late"})");
  EXPECT_EQ(list[1]["id"], quiet);
  EXPECT_EQ(list[1]["sessions"], 1);
  EXPECT_EQ(list[1]["working"], 0);
  EXPECT_EQ(list[1]["last_activity"], "2025-01-02");

  struct Case { Json args; std::vector<int64_t> ids; };
  const std::vector<Case> cases{
      {Json::object(), {busy, quiet}},
      {{{"include_hidden", "true"}}, {busy, quiet}},
      {{{"include_hidden", 1}}, {busy, quiet}},
      {{{"include_hidden", true}}, {busy, hidden, quiet, archived}},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> ids;
    for (const auto& p : answer("projects", c.args)) ids.push_back(p["id"].get<int64_t>());
    EXPECT_EQ(ids, c.ids) << c.args.dump();
  }
  EXPECT_TRUE(events_.empty());
}

TEST_F(ApiProjectsTest, ProgramRunsCanShowTheirSessions) {
  const int64_t robots = project({.name = "Robots", .added = 0});
  session({.id = "r1", .project = robots, .mtime = now_, .tail = "user_prompt", .automated = 1});
  EXPECT_EQ(answer("projects").size(), 0u);
  sql("CREATE TABLE program_runs(id INTEGER PRIMARY KEY, session_id TEXT, shown INTEGER);"
      "INSERT INTO program_runs(session_id, shown) VALUES('r1', 1);");
  auto list = answer("projects");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["sessions"], 1);
  EXPECT_EQ(list[0]["automated_sessions"], 1);
  EXPECT_EQ(list[0]["working"], 1);
}

// One project walked through the setters; each step says what the row holds afterwards
// and whether the project list was told to reload.
TEST_F(ApiProjectsTest, SettersChangeOneProjectAndAnswerTheStoredValue) {
  const int64_t id = project({"Alpha"});
  const int64_t other = project({.name = "Other", .hidden = 1});  // hidden, not by the person
  struct Step {
    std::string command;
    Json args;
    std::string want;  // the answer's JSON, or the refusal's words
    bool refused;
    std::string row;
    bool event;
  };
  const std::vector<Step> steps{
      {"project_hide", {{"id", "1"}, {"hidden", true}}, "the request does not say `id`", true, "0 0 0 0 Alpha", false},
      {"project_hide", {{"id", 1.5}}, "the request does not say `id`", true, "0 0 0 0 Alpha", false},
      {"project_hide", {{"id", 999}, {"hidden", true}}, "project not found: 999", true, "0 0 0 0 Alpha", false},
      {"project_hide", {{"id", id}, {"hidden", true}}, R"({"hidden":true})", false, "1 1 0 0 Alpha", true},
      {"project_hide", {{"id", id}, {"hidden", true}}, R"({"hidden":true})", false, "1 1 0 0 Alpha", true},
      {"project_hide", {{"id", id}, {"hidden", "false"}}, R"({"hidden":false})", false, "0 0 0 0 Alpha", true},
      {"project_archive", {{"id", id}, {"archived", true}}, R"({"archived":true})", false, "1 0 1 0 Alpha", true},
      {"project_hide", {{"id", id}, {"hidden", true}},
       "the project " + std::to_string(id) + " is archived: it is brought back from the archive", true,
       "1 0 1 0 Alpha", false},
      {"project_archive", {{"id", id}}, R"({"archived":false})", false, "0 0 0 0 Alpha", true},
      {"project_archive", {{"id", 999}, {"archived", true}}, "project not found: 999", true, "0 0 0 0 Alpha", false},
      {"pin_project", {{"id", id}, {"pinned", true}}, R"({"pinned":true})", false, "0 0 0 1 Alpha", true},
      {"pin_project", {{"id", 999}, {"pinned", true}}, "project not found: 999", true, "0 0 0 1 Alpha", false},
      {"rename_project", {{"id", id}, {"name", " \t "}}, "a project needs a name", true, "0 0 0 1 Alpha", false},
      {"rename_project", {{"id", id}}, "the request does not say `name`", true, "0 0 0 1 Alpha", false},
      {"rename_project", {{"id", id}, {"name", "  Beta \n"}}, R"({"name":"Beta"})", false, "0 0 0 1 Beta", true},
      {"rename_project", {{"id", 999}, {"name", "Gamma"}}, "project not found: 999", true, "0 0 0 1 Beta", false},
      {"update_project", {{"id", id}, {"name", " "}, {"description", "never"}}, "a project needs a name", true,
       "0 0 0 1 Beta", false},
      {"update_project", {{"id", id}, {"hidden", 1}, {"priority", "2"}}, "null", false, "0 0 0 1 Beta", false},
      {"update_project", {{"id", id}, {"name", "Gamma"}, {"hidden", true}, {"priority", 2}}, "null", false,
       "1 0 0 1 Gamma", false},
      {"update_project", {{"id", 999}, {"name", "Nobody"}}, "project not found: 999", true, "1 0 0 1 Gamma", false},
      {"update_project", {{"id", id}, {"name", std::string("Ga\0mma", 6)}}, "`name` may not hold a control character", true,
       "1 0 0 1 Gamma", false},
      {"rename_project", {{"id", id}, {"name", "Be\x1bta"}}, "`name` may not hold a control character", true,
       "1 0 0 1 Gamma", false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.command + " " + s.args.dump());
    auto out = run(s.command, s.args);
    if (s.refused) {
      ASSERT_TRUE(out.is_refused()) << out.answer;
      EXPECT_EQ(out.refusal.get(), s.want);
    } else {
      ASSERT_TRUE(out.is_answered()) << out.refusal.get().dump();
      EXPECT_EQ(out.answer, s.want);
    }
    EXPECT_EQ(row(id), s.row);
    EXPECT_EQ(take_events(), s.event ? std::vector<std::string>{kChanged} : std::vector<std::string>{});
  }
  EXPECT_EQ(row(other), "1 0 0 0 Other");
  // Showing undoes only the owner's hiding: a project hidden otherwise stays hidden.
  EXPECT_EQ(run("project_hide", {{"id", other}, {"hidden", false}}).answer, R"({"hidden":false})");
  EXPECT_EQ(row(other), "1 0 0 0 Other");
  EXPECT_EQ(row(id), "1 0 0 1 Gamma");
  take_events();

  auto conn = ctx_.db->lock();
  auto st = conn->query("SELECT description, priority FROM projects WHERE id=?1", id);
  ASSERT_TRUE(st.has_value() && st->step().value_or(false));
  EXPECT_EQ(st->text(0), "");
  EXPECT_EQ(st->int64(1), 2);
}

TEST_F(ApiProjectsTest, UpdateProjectTrimsTheDescription) {
  const int64_t id = project({"Alpha"});
  EXPECT_EQ(answer("update_project", {{"id", id}, {"description", "  notes  "}}), nullptr);
  auto conn = ctx_.db->lock();
  auto st = conn->query("SELECT description FROM projects WHERE id=?1", id);
  ASSERT_TRUE(st.has_value() && st->step().value_or(false));
  EXPECT_EQ(st->text(0), "notes");
}

TEST_F(ApiProjectsTest, ReadBackThatDiffersIsRefused) {
  const int64_t id = project({"Stubborn"});
  // Something outside the command undoes the change before it is read back.
  sql("CREATE TRIGGER undo AFTER UPDATE ON projects WHEN NEW.name = 'Stubborn' BEGIN "
      "UPDATE projects SET hidden=0, owner_hidden=0, archived=0 WHERE id=NEW.id; END;");
  EXPECT_EQ(refusal("project_hide", {{"id", id}, {"hidden", true}}),
            "the project " + std::to_string(id) + " was not hidden");
  EXPECT_EQ(refusal("project_archive", {{"id", id}, {"archived", true}}),
            "the project " + std::to_string(id) + " was not archived");
  EXPECT_TRUE(events_.empty());
}

TEST_F(ApiProjectsTest, ShowAllHiddenAndBringBackAllArchived) {
  EXPECT_EQ(answer("projects_show_hidden").dump(), R"({"shown":0})");
  EXPECT_EQ(take_events(), std::vector<std::string>{kChanged});

  const int64_t a = project({.name = "A", .hidden = 1, .owner_hidden = 1});
  const int64_t b = project({.name = "B", .hidden = 1, .owner_hidden = 1});
  const int64_t other = project({.name = "C", .hidden = 1});
  const int64_t old = project({.name = "D", .hidden = 1, .archived = 1});
  EXPECT_EQ(answer("projects_show_hidden").dump(), R"({"shown":2})");
  EXPECT_EQ(take_events(), std::vector<std::string>{kChanged});
  EXPECT_EQ(row(a), "0 0 0 0 A");
  EXPECT_EQ(row(b), "0 0 0 0 B");
  EXPECT_EQ(row(other), "1 0 0 0 C");
  EXPECT_EQ(row(old), "1 0 1 0 D");

  EXPECT_EQ(answer("projects_unarchive_all").dump(), R"({"back":1})");
  EXPECT_EQ(take_events(), std::vector<std::string>{kChanged});
  EXPECT_EQ(row(old), "0 0 0 0 D");
  EXPECT_EQ(answer("projects_unarchive_all").dump(), R"({"back":0})");
  take_events();

  // Rows that something puts straight back are counted and refused; nothing is announced.
  project({.name = "E", .hidden = 1, .owner_hidden = 1});
  project({.name = "F", .hidden = 1, .owner_hidden = 1});
  project({.name = "G", .hidden = 1, .archived = 1});
  sql("CREATE TRIGGER keep AFTER UPDATE ON projects WHEN NEW.name IN ('E','F','G') BEGIN "
      "UPDATE projects SET hidden=1, owner_hidden=(NEW.name <> 'G'), archived=(NEW.name = 'G') WHERE id=NEW.id; END;");
  EXPECT_EQ(refusal("projects_show_hidden", Json::object()), "2 hidden projects were not shown");
  EXPECT_EQ(refusal("projects_unarchive_all", Json::object()), "1 archived projects were not brought back");
  EXPECT_TRUE(events_.empty());
}

TEST_F(ApiProjectsTest, ArchivedListComesFirstThenTheHiddenOnes) {
  project({.name = "beta", .hidden = 1, .archived = 1});
  project({.name = "Alpha", .hidden = 1, .archived = 1});
  project({.name = "zed", .hidden = 1, .owner_hidden = 1});
  project({.name = "Yak", .hidden = 1, .owner_hidden = 1});
  project({.name = "Other", .hidden = 1});
  project({"Shown"});
  auto names = [](const Json& list) {
    std::string out;
    for (const auto& r : list) out += r["name"].get<std::string>() + (r.value("hidden", false) ? "(h) " : " ");
    return out;
  };
  EXPECT_EQ(names(answer("projects_archived")), "Alpha beta ");
  EXPECT_EQ(names(answer("projects_archived", {{"with_hidden", true}})), "Alpha beta Yak(h) zed(h) ");
  EXPECT_EQ(names(answer("projects_archived", {{"with_hidden", "yes"}})), "Alpha beta ");
  EXPECT_EQ(answer("projects_archived")[0].dump(), R"({"id":2,"name":"Alpha","path":"/w/Alpha"})");
  EXPECT_EQ(answer("projects_archived", {{"with_hidden", true}})[2]["hidden"], true);
}

TEST_F(ApiProjectsTest, TidyArgumentsAreCheckedInOrder) {
  struct Case { Json args; std::string words; };
  const std::vector<Case> cases{
      {Json::object(), "the request does not say `by`"},
      {{{"by", "date"}, {"act", "count"}}, "the request does not say `before_ms`"},
      {{{"by", "date"}, {"before_ms", "5"}, {"act", "count"}}, "the request does not say `before_ms`"},
      {{{"by", "size"}, {"act", "count"}}, "no such way to tidy: size"},
      {{{"by", "unpinned"}}, "the request does not say `act`"},
      {{{"by", "unpinned"}, {"act", "delete"}}, "no such tidy: delete"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal("projects_tidy", c.args), c.words) << c.args.dump();
  EXPECT_TRUE(events_.empty());
}

TEST_F(ApiProjectsTest, TidyCountsHidesAndArchivesIdleProjects) {
  const int64_t cut = now_ - 7 * kDayMs;
  const int64_t idle = project({"Idle"});
  const int64_t edge = project({"Edge"});
  const int64_t fresh = project({"Fresh"});
  const int64_t pinned_busy = project({.name = "Pinned", .pinned = 1});
  const int64_t busy = project({"Busy"});
  const int64_t hidden = project({.name = "Hidden", .hidden = 1, .owner_hidden = 1});
  const int64_t empty = project({"Empty"});  // added, no sessions: last activity 0
  session({.id = "i", .project = idle, .mtime = cut - 1});
  session({.id = "e", .project = edge, .mtime = cut});
  session({.id = "f", .project = fresh, .mtime = now_ - 1000});
  session({.id = "p", .project = pinned_busy, .mtime = cut - 10 * kDayMs, .tail = "user_prompt"});
  session({.id = "p2", .project = pinned_busy, .mtime = now_ - 100, .tail = "user_prompt"});
  session({.id = "b", .project = busy, .mtime = cut - 5000, .open_tools = R"({"x":{"name":"AskUserQuestion"}})"});
  session({.id = "h", .project = hidden, .mtime = cut - kDayMs});

  struct Case { Json args; std::string want; bool event; std::vector<std::string> rows; };
  const std::vector<Case> cases{
      // Edge changed exactly at the cut and Fresh after it: neither is counted anywhere.
      {{{"by", "date"}, {"before_ms", cut}, {"act", "count"}}, R"({"asked":2,"done":0,"pinned":0,"busy":1})", false,
       {"0 0 0 0 Idle", "0 0 0 0 Empty"}},
      {{{"by", "unpinned"}, {"act", "count"}}, R"({"asked":4,"done":0,"pinned":1,"busy":1})", false,
       {"0 0 0 0 Idle", "0 0 0 0 Empty"}},
      {{{"by", "date"}, {"before_ms", cut}, {"act", "hide"}}, R"({"asked":2,"done":2,"pinned":0,"busy":1})", true,
       {"1 1 0 0 Idle", "1 1 0 0 Empty"}},
      {{{"by", "date"}, {"before_ms", cut}, {"act", "hide"}}, R"({"asked":0,"done":0,"pinned":0,"busy":1})", false,
       {"1 1 0 0 Idle", "1 1 0 0 Empty"}},
      {{{"by", "unpinned"}, {"act", "archive"}}, R"({"asked":2,"done":2,"pinned":1,"busy":1})", true,
       {"1 1 0 0 Idle", "1 1 0 0 Empty"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(answer("projects_tidy", c.args).dump(), c.want);
    EXPECT_EQ(take_events(), c.event ? std::vector<std::string>{kChanged} : std::vector<std::string>{});
    EXPECT_EQ(row(idle), c.rows[0]);
    EXPECT_EQ(row(empty), c.rows[1]);
  }
  EXPECT_EQ(row(edge), "1 0 1 0 Edge");
  EXPECT_EQ(row(fresh), "1 0 1 0 Fresh");
  EXPECT_EQ(row(pinned_busy), "0 0 0 1 Pinned");
  EXPECT_EQ(row(busy), "0 0 0 0 Busy");
  EXPECT_EQ(row(hidden), "1 1 0 0 Hidden");
}

TEST_F(ApiProjectsTest, AddFolderMakesItAShownProjectAndSetsAccounts) {
  const std::string folder = dir_.file("work");
  fs::create_directories(folder);
  test::write_file(dir_.file("note.txt"), "x");
  sql("INSERT INTO accounts(id, name, folder, folder_key, created_at, provider) VALUES "
      "(3, 'c', '/a/c', '\\a\\c', 'now', 'claude'), (4, 'x', '/a/x', '\\a\\x', 'now', 'codex'), "
      "(5, 'g', '/a/g', '\\a\\g', 'now', 'grok')");

  auto id = answer("project_add", {{"path", "  " + folder + " "}, {"account", 3}});
  ASSERT_TRUE(id.is_number_integer());
  EXPECT_EQ(row(id.get<int64_t>()), "0 0 0 0 work");
  EXPECT_EQ(answer("projects")[0]["added"], true);
  EXPECT_EQ(answer("projects")[0]["account_id"], 3);

  // The same folder again, now archived, comes back shown under the same id.
  run("project_archive", {{"id", id}, {"archived", true}});
  EXPECT_EQ(answer("project_add", {{"path", folder + "/"}, {"codex_account", 4}, {"grok_account", 5}}), id);
  EXPECT_EQ(row(id.get<int64_t>()), "0 0 0 0 work");
  // Every spelling of the folder is the one project, stored in its normal form.
  for (const std::string& spelling : {folder + "//", dir_.file("./work/../work/."), folder + "/./"})
    EXPECT_EQ(answer("project_add", {{"path", spelling}}), id) << spelling;
  {
    auto conn = ctx_.db->lock();
    auto st = conn->query("SELECT count(*), max(path) FROM projects");
    ASSERT_TRUE(st.has_value() && st->step().value_or(false));
    EXPECT_EQ(st->int64(0), 1);
    EXPECT_EQ(st->text(1), folder);
  }
  {
    auto conn = ctx_.db->lock();
    auto st = conn->query("SELECT account_id, codex_account, grok_account FROM projects WHERE id=?1", id.get<int64_t>());
    ASSERT_TRUE(st.has_value() && st->step().value_or(false));
    EXPECT_EQ(st->int64(0), 0);  // `account` left out means none
    EXPECT_EQ(st->int64(1), 4);
    EXPECT_EQ(st->int64(2), 5);
  }

  struct Case { Json args; std::string words; };
  const std::vector<Case> cases{
      {Json::object(), "the request does not say `path`"},
      {{{"path", dir_.file("note.txt")}}, "not a folder: " + dir_.file("note.txt")},
      {{{"path", dir_.file("missing")}}, "not a folder: " + dir_.file("missing")},
      {{{"path", "work"}}, "not a folder: work"},
      {{{"path", "   "}}, "not a folder: "},
      // A NUL would cut the folder short for the check while the whole text is stored.
      {{{"path", folder + std::string("\0/evil", 6)}}, "`path` may not hold a control character"},
      {{{"path", folder}, {"codex_account", 99}}, "the account 99 is not known any more"},
      {{{"path", folder}, {"codex_account", 3}}, "the account 3 is an account of claude, not of codex"},
      {{{"path", folder}, {"codex_account", 0}, {"grok_account", 4}}, "the account 4 is an account of codex, not of grok"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal("project_add", c.args), c.words) << c.args.dump();
  auto conn = ctx_.db->lock();
  auto st = conn->query("SELECT count(*), max(codex_account), max(grok_account) FROM projects");
  ASSERT_TRUE(st.has_value() && st->step().value_or(false));
  EXPECT_EQ(st->int64(0), 1);
  EXPECT_EQ(st->int64(1), 0);  // the refused grok account came after codex was set to none
  EXPECT_EQ(st->int64(2), 5);
}

TEST_F(ApiProjectsTest, CountsSumTheUnknownRecords) {
  const int64_t shown = project({"A"});
  project({.name = "B", .hidden = 1});
  project({.name = "C", .hidden = 1, .archived = 1});
  EXPECT_EQ(answer("counts").dump(),
            R"({"projects":1,"projects_hidden":2,"sessions":0,"messages":0,"bad_lines":0,)"
            R"("sessions_with_unknown_records":0,"unknown_records":{},"data_file":")" +
                ctx_.db->path() + R"("})");
  session({.id = "s1", .project = shown});
  session({.id = "s2", .project = shown});
  session({.id = "s3", .project = shown});
  session({.id = "s4", .project = shown});
  sql("UPDATE sessions SET unknown_kinds='{\"x\":2}', bad_lines=4 WHERE id='s1';"
      "UPDATE sessions SET unknown_kinds='{\"y\":1,\"x\":3}', bad_lines=1 WHERE id='s2';"
      "UPDATE sessions SET unknown_kinds='not json' WHERE id='s3';"
      "UPDATE sessions SET unknown_kinds='{\"z\":1.5,\"x\":100}' WHERE id='s4';"
      "INSERT INTO messages(session_id, seq, role, text) VALUES('s1', 1, 'user', 'hi');");
  auto counts = answer("counts");
  EXPECT_EQ(counts["sessions"], 4);
  EXPECT_EQ(counts["messages"], 1);
  EXPECT_EQ(counts["bad_lines"], 5);
  EXPECT_EQ(counts["sessions_with_unknown_records"], 4);
  EXPECT_EQ(counts["unknown_records"].dump(), R"({"x":5,"y":1})");
}

TEST_F(ApiProjectsTest, FolderListShowsSubFoldersInNameOrder) {
  const std::string root = dir_.file("pick");
  for (const char* name : {"Gamma", "beta", ".git", "$Recycle.Bin", "Alpha"}) fs::create_directories(root + "/" + name);
  test::write_file(root + "/file.txt", "x");
  fs::create_directory_symlink(root + "/Alpha", root + "/link");

  auto listing = answer("folder_list", {{"path", " " + root + "/ "}});
  EXPECT_EQ(listing["path"], root);
  EXPECT_EQ(listing["parent"], dir_.path());
  EXPECT_EQ(listing["folders"].dump(), R"(["Alpha","beta","Gamma","link"])");
  EXPECT_EQ(listing["drives"].dump(), R"(["/"])");
  EXPECT_TRUE(listing["home"].is_string());

  EXPECT_EQ(answer("folder_list", {{"path", "/"}})["parent"], nullptr);
  EXPECT_EQ(answer("folder_list", {{"path", root + "/Alpha/.."}})["path"], root);
  EXPECT_EQ(answer("folder_list", {{"path", "  "}})["path"], answer("folder_list")["path"]);
  EXPECT_EQ(refusal("folder_list", {{"path", "pick"}}), "not a folder: pick");
  EXPECT_EQ(refusal("folder_list", {{"path", root + "/file.txt"}}), "not a folder: " + root + "/file.txt");
}

TEST_F(ApiProjectsTest, FolderMakeChecksTheNameAndTheFolder) {
  const std::string root = dir_.file("make");
  fs::create_directories(root + "/taken");
  EXPECT_EQ(answer("folder_make", {{"path", root}, {"name", "New one"}}), root + "/New one");
  EXPECT_TRUE(fs::is_directory(root + "/New one"));
  EXPECT_EQ(answer("folder_make", {{"path", root}, {"name", "\u2003 Trimmed \n"}}), root + "/Trimmed");
  EXPECT_TRUE(fs::is_directory(root + "/Trimmed"));

  struct Case { Json args; std::string words; };
  const std::vector<Case> cases{
      {{{"name", "x"}}, "the request does not say `path`"},
      {{{"path", root}}, "the request does not say `name`"},
      {{{"path", root + "/nope"}, {"name", "x"}}, "not a folder: " + root + "/nope"},
      {{{"path", "make"}, {"name", "x"}}, "not a folder: make"},
      {{{"path", root}, {"name", "taken"}}, "it is there already: " + root + "/taken"},
      {{{"path", root}, {"name", ""}}, "a folder cannot have this name: "},
      {{{"path", root}, {"name", ".."}}, "a folder cannot have this name: .."},
      {{{"path", root}, {"name", "../out"}}, "a folder cannot have this name: ../out"},
      {{{"path", root}, {"name", "a/b"}}, "a folder cannot have this name: a/b"},
      {{{"path", root}, {"name", "a\nb"}}, "a folder cannot have this name: a\nb"},
      {{{"path", root}, {"name", "what?"}}, "a folder cannot have this name: what?"},
      {{{"path", root}, {"name", "a|b"}}, "a folder cannot have this name: a|b"},
      {{{"path", root}, {"name", ".hidden"}}, "a folder cannot have this name: .hidden"},
      {{{"path", root}, {"name", "a\u0085b"}}, "a folder cannot have this name: a\u0085b"},
      {{{"path", root}, {"name", std::string(300, 'n')}},
       root + "/" + std::string(300, 'n') + " could not be made: File name too long"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal("folder_make", c.args), c.words) << c.args.dump();
  EXPECT_FALSE(fs::exists(dir_.file("out")));
  EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace tv
