// The studio's start and setup.
#include "src/studio/start.h"

#include <nlohmann/json.hpp>

#include "engine/base/files.h"
#include "engine/host/threads.h"
#include "engine/link/engine_file.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "engine/store/vault.h"
#include "engine/agents/finders.h"
#include "platform/detached.h"
#include "platform/process_alive.h"
#include "platform/folders.h"
#include "platform/vault.h"
#include "src/studio/assets.h"
#include "src/studio/bridge.h"
#include "src/studio/commands.h"
#include "src/studio/config.h"
#include "src/studio/notices.h"
#include "src/studio/probe.h"
#include "src/studio/relaunch.h"
#include "src/studio/state.h"
#include "src/studio/window.h"

namespace tv {

namespace {

// Writes the icon into the data folder unless it holds those bytes already; a failure
// is dropped (the tray then shows the default icon).
void studio_icon_write(const std::string& path) {
  auto icon = asset_get(AssetTable{}, "/app-icon.png");
  if (!icon) return;
  auto now = text_file_read(path);
  if (now && *now && **now == *icon) return;
  (void)file_write_atomic(path, *icon, 0600);
}

std::shared_ptr<const RunStatusLookup> studio_run_status(std::weak_ptr<EngineLinkHolder> weak) {
  return std::make_shared<const RunStatusLookup>([weak](int64_t run_id) -> Result<std::optional<SharedJson>> {
    auto holder = weak.lock();
    if (!holder) return std::optional<SharedJson>();
    Json args = Json::object();
    args["run"] = run_id;
    auto reply = engine_link_request(*holder, "view", args);
    if (!reply) return std::optional<SharedJson>();
    if (!*reply) return fail(json_dump(reply->error()));
    return std::optional<SharedJson>(SharedJson(**reply));
  });
}

Result<void> studio_queue_editing_reset(Db& db) {
  auto conn = db.lock();
  auto changed = conn->run("UPDATE queue SET editing=0 WHERE editing<>0");
  if (!changed) return std::unexpected(changed.error());
  return {};
}

bool studio_hidden_start(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--hidden") return true;
  return false;
}

}  // namespace

Result<void> studio_setup(StudioApp& app, const std::string& data) {
  // 1-3: the data folder and the database.
  if (auto made = private_dirs_create(data); !made) return std::unexpected(made.error());
  auto db = db_open(data + "/tollivane.db");
  if (!db) return std::unexpected(db.error());

  // 4-6: the window-visible cell, the wake channels and the link holder.
  auto visible = std::make_shared<std::atomic<bool>>(true);
  ChangeChannels channels = change_channels_new();
  ChangeSenders senders = channels.senders;
  std::string program = app.program;
  auto connector = std::make_shared<LocalEngineConnector>(data, [program, data]() -> Result<void> {
    if (program.empty()) return fail("this program's own file cannot be found");
    return engine_process_start(program, data);
  }, std::string(kEngineProgramName));
  auto holder = std::make_shared<EngineLinkHolder>(
      connector, [&app, senders, visible](std::string_view name, const Json& line) {
        engine_push_handle(app, senders, visible, name, line);
      });

  // 7: this computer.
  auto computer_id = device_id_get(**db);
  if (!computer_id) return std::unexpected(computer_id.error());
  holder->expected_computer_set(*computer_id);

  // 8: an engine that runs already is linked now.
  (void)engine_link_get(*holder, false);

  // 9: one that does not is started beside the main thread, which never waits for it.
  auto started = background_thread_start("tollivane-host-start", [holder] {
    auto link = engine_link_get(*holder, true);
    if (link) (void)engine_call(*holder, **link, "ping", Json::object());
  });
  if (!started) return std::unexpected(started.error());

  // 10-15: the studio's own engine context.
  (void)studio_queue_editing_reset(**db);
  std::shared_ptr<SecretStore> secrets;
  if (probe_mode_on()) {
    secrets = memory_secrets();
  } else {
    vault_use(platform::vault_open_default(data));
    secrets = vault_secrets_new();
  }
  auto context = std::make_shared<EngineContext>();
  context->data = data;
  context->hook_program = hook_program_beside(program);
  context->db = *db;
  context->secrets = secrets;
  context->run_status = studio_run_status(holder);
  context->events = [&app, visible](std::string_view name, const Json& payload) {
    studio_event_forward(app, visible, name, payload);
  };
  context->first_scan = std::make_shared<FirstScanState>();
  context->finders = host_shared_new(program_finders_new());
  context->computer_id = *computer_id;

  // 16: the icon the tray and the notifications show.
  std::string icon_path = data + "/app-icon.png";
  studio_icon_write(icon_path);

  // 18-19: the duties, unless another process of this folder runs them.
  NoticePair notices;
  std::shared_ptr<Db> shared_db = *db;
  notices.send = [&app, shared_db](const Notice& n) { toast_show(app, shared_db, n); };
  notices.held = [&app] { return studio_in_front(app); };
  std::optional<ProbeOption> probe;
  if (auto cli = probe_cli()) probe = ProbeOption{*cli, 0};
  auto duties = duties_start(*context, std::move(channels), std::move(notices), probe, false);
  if (!duties) return std::unexpected(duties.error());
  if (!*duties) {
    std::lock_guard g(context->first_scan->lock);
    context->first_scan->outcome.emplace(ScanReport{});
  }

  // 20-21: the language and the studio's state.
  app.lang = studio_lang(**db);
  auto engine = std::make_shared<Engine>();
  engine->context = context;
  engine->computer_id = *computer_id;
  engine->window_visible = visible;
  engine->holder = holder;
  engine->duties = *duties;
  app.engine_register(engine);

  // 22: the window, unless the start is hidden.
  if (studio_hidden_start(app.args()))
    window_visible_set(app, false);
  else
    main_window_ensure(app);

  // 23: the tray.
  return studio_tray_make(app, icon_path);
}

int run_studio(const std::vector<std::string>& args) {
  // Lives to the end of the process: the shell's handlers and the worker threads keep it.
  auto* app = new StudioApp(args);
  if (auto program = platform::own_program_path()) app->program = *program;
  auto data = platform::default_data_dir();
  if (!data) {
    std::fprintf(stderr, "error while building Tollivane: there is no folder for the studio's data\n");
    return 1;
  }
  if (auto made = private_dirs_create(*data); !made) {
    std::fprintf(stderr, "error while building Tollivane: %s\n", made.error().display().c_str());
    return 1;
  }

  platform::ShellConfig config;
  config.app_id = kStudioAppId;
  config.scheme = kStudioScheme;
  std::string policy = studio_content_policy();
  config.assets = [policy](std::string_view path) { return page_answer(AssetTable{}, path, policy); };
  config.fallback_lock = *data + "/studio.lock";
  config.setup = [app, data = *data](platform::Shell& shell) {
    app->shell_set(&shell);
    return studio_setup(*app, data);
  };
  config.command = [app](platform::Shell&, platform::CommandCall call) { studio_command(*app, std::move(call)); };
  config.window_event = [app](platform::Shell&, std::string_view label, platform::WindowEvent event) {
    window_event_handle(*app, label, event);
  };
  config.started_again = [app](platform::Shell&) { main_window_show(*app); };
  return platform::shell_run(std::move(config));
}

}  // namespace tv
