// The studio's state over a temp data folder for tests of the studio's logic: a real
// database, the studio's engine context, a link holder whose engine start is counted
// (and does nothing), and the application on a FakeShell. Header-only: only the studio's
// tests include it.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "engine/agents/finders.h"
#include "engine/link/engine_file.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "src/studio/bridge.h"
#include "src/studio/state.h"
#include "tests/support/fake_shell.h"
#include "tests/support/temp_dir.h"

namespace tv::test {

struct StudioEngine {
  TempDir dir;
  FakeShell shell;
  StudioApp app{{"tollivane"}};
  std::shared_ptr<Engine> engine = std::make_shared<Engine>();
  std::shared_ptr<std::atomic<int>> starts = std::make_shared<std::atomic<int>>(0);
  ChangeChannels channels = change_channels_new();

  explicit StudioEngine(bool hidden = false) {
    auto db = db_open(dir.file("tollivane.db"));
    if (!db) std::abort();
    auto visible = std::make_shared<std::atomic<bool>>(!hidden);
    auto starts_seen = starts;
    auto connector = std::make_shared<LocalEngineConnector>(dir.path(), [starts_seen]() -> Result<void> {
      ++*starts_seen;
      return fail("no engine is started in this test");
    });
    ChangeSenders senders = channels.senders;
    StudioApp* a = &app;
    engine->holder = std::make_shared<EngineLinkHolder>(
        connector, [a, senders, visible](std::string_view name, const Json& line) {
          engine_push_handle(*a, senders, visible, name, line);
        });
    engine->computer_id = *device_id_get(**db);
    engine->holder->expected_computer_set(engine->computer_id);
    engine->window_visible = visible;
    auto ctx = std::make_shared<EngineContext>();
    ctx->data = dir.path();
    ctx->db = *db;
    ctx->events = [a, visible](std::string_view name, const Json& payload) {
      studio_event_forward(*a, visible, name, payload);
    };
    ctx->first_scan = std::make_shared<FirstScanState>();
    ctx->finders = host_shared_new(program_finders_new());
    ctx->computer_id = engine->computer_id;
    engine->context = ctx;
    app.shell_set(&shell);
    app.engine_register(engine);
  }
};

}  // namespace tv::test
