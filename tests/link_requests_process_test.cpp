// Requests over the local link of a real engine process: project commands on a seeded
// database answer their caller and tell every connected studio, refusals keep the link
// open, and a run of Claude Code (fake-claude standing in) is started and given a prompt.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/link/caller.h"
#include "engine/link/engine_file.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/engine_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/studio_link.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Studio = test::StudioLink;

void seed(const std::string& data, const std::function<void(Db&)>& f) {
  fs::create_directories(data);
  auto db = db_open(data + "/tollivane.db");
  ASSERT_TRUE(db) << db.error().display();
  f(**db);
}

TEST(LinkRequests, ProjectCommandsAnswerAndTellEveryStudio) {
  test::TempDir dir;
  const std::string data = dir.file("data");
  seed(data, [](Db& db) {
    auto c = db.lock();
    ASSERT_TRUE(c->run("INSERT INTO projects(path, path_key, name, created_at) VALUES('/p/one','/p/one','one','x')"));
  });
  auto engine = test::EngineProcess::start(data);
  ASSERT_TRUE(engine);
  auto info = engine->wait_ready();
  ASSERT_TRUE(info);
  Studio a(*info), b(*info);

  Json renamed = a.ask("rename_project", {{"id", 1}, {"name", "First"}});
  EXPECT_TRUE(renamed.contains("ok")) << renamed.dump();
  EXPECT_TRUE(b.push_named("sessions-changed")) << "the other studio hears of the change";
  EXPECT_TRUE(a.push_named("sessions-changed"));

  Json counted = a.ask("counts", Json::object());
  EXPECT_TRUE(counted.contains("ok")) << counted.dump();

  // A non-object line is refused and the link stays open; so is an unknown command.
  a.send_raw("[1]\n");
  Json bad = a.next_line();
  EXPECT_EQ(bad["refused"].value("code", ""), "bad_request") << bad.dump();
  Json unknown = a.ask("no_such_command", Json::object());
  EXPECT_TRUE(unknown.contains("refused")) << unknown.dump();
  Json again = a.ask("rename_project", {{"id", 999}, {"name", "x"}});
  EXPECT_TRUE(again.contains("refused")) << again.dump();
  EXPECT_EQ(engine->stop(), 0);

  auto db = db_open(data + "/tollivane.db");
  ASSERT_TRUE(db);
  auto c = (*db)->lock();
  auto st = c->query("SELECT name FROM projects WHERE id=1");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->text(0), "First");
}

TEST(LinkRequests, StartAndPromptReachTheAgentProgram) {
  test::TempDir dir;
  const std::string data = dir.file("data");
  const std::string project = dir.file("project");
  const std::string log = dir.file("log");
  fs::create_directories(project);
  // The finder takes the program by its name.
  fs::create_directories(dir.file("bin"));
  fs::create_symlink(TV_FAKE_CLAUDE, dir.file("bin/claude"));
  seed(data, [&](Db& db) { ASSERT_TRUE(settings_set(db, "cli.claude.path", dir.file("bin/claude"))); });
  test::ScopedEnv log_env("FAKE_CLAUDE_LOG", log);

  auto engine = test::EngineProcess::start(data);
  ASSERT_TRUE(engine);
  auto info = engine->wait_ready();
  ASSERT_TRUE(info);
  Studio studio(*info);

  Json started = studio.ask("start", {{"folder", project}, {"name", "Link run"}, {"name_made", true}});
  ASSERT_TRUE(started.contains("ok") && started["ok"].is_number_integer()) << started.dump();
  const int64_t run = started["ok"];
  Json sent = studio.ask("prompt", {{"run", run}, {"prompt_id", "p-1"}, {"text", "hello"}});
  EXPECT_TRUE(sent.contains("ok") && sent["ok"].is_null()) << sent.dump();

  std::string in;
  test::wait_until([&] {
    in = test::file_text(log + "/stdin.jsonl");
    return in.find("p-1") != std::string::npos;
  });
  EXPECT_NE(in.find(R"("uuid":"p-1")"), std::string::npos) << in;

  Json gone = studio.ask("prompt", {{"run", run + 100}, {"prompt_id", "p-2"}, {"text", "hello"}});
  EXPECT_EQ(gone["refused"].value("code", ""), "run_gone") << gone.dump();
  Json view = studio.ask("view", {{"run", run}});
  EXPECT_TRUE(view.contains("ok")) << view.dump();
  EXPECT_EQ(engine->stop(), 0);

  // The run row, read after the engine stopped.
  auto db = db_open(data + "/tollivane.db");
  ASSERT_TRUE(db);
  auto c = (*db)->lock();
  auto st = c->query("SELECT name, name_made, mode, pid FROM runs WHERE id=?1", run);
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->text(0), "Link run");
  EXPECT_EQ(st->int64(1), 1);
  EXPECT_EQ(st->text(2), "stream");
  EXPECT_GT(st->int64(3), 0);
}

}  // namespace
}  // namespace tv
