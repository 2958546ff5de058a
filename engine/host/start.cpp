// The engine's start-up, in its fixed order, and its hand-over to the periodic loop.
#include "engine/host/start.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "engine/agents/claude/start.h"
#include "engine/agents/claude/window.h"
#include "engine/agents/codex/start.h"
#include "engine/agents/grok/start.h"
#include "engine/api/dispatch.h"
#include "engine/run/change.h"
#include "engine/agents/finders.h"
#include "engine/base/args.h"
#include "engine/base/clock.h"
#include "engine/base/files.h"
#include "engine/base/random.h"
#include "engine/base/thread_tally.h"
#include "engine/base/text.h"
#include "engine/host/callbacks.h"
#include "engine/host/connection.h"
#include "engine/host/notices.h"
#include "engine/host/far.h"
#include "engine/host/lan.h"
#include "engine/host/loop.h"
#include "engine/host/server.h"
#include "engine/host/helper_services.h"
#include "engine/hook_setup/ingest.h"
#include "engine/hook_setup/program_copy.h"
#include "engine/host/stop.h"
#include "engine/host/threads.h"
#include "engine/host/tray.h"
#include "engine/asks/judge.h"
#include "engine/explain/start.h"
#include "engine/link/caller.h"
#include "engine/run/live.h"
#include "engine/run/prompt.h"
#include "engine/sessions/account_folders.h"
#include "engine/sessions/homes.h"
#include "engine/sessions/watcher.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "engine/store/vault.h"
#include "engine/usage/ingest.h"
#include "engine/run/alert.h"
#include "platform/file_lock.h"
#include "platform/net.h"
#include "platform/process_alive.h"

namespace tv {

namespace {

using namespace std::chrono_literals;

constexpr auto kLockWait = 10s;
constexpr auto kLockRetry = 100ms;
// A live engine answers its hello at once; a server that is not an engine gets no more.
constexpr int kLiveAnswerMs = 1500;

constexpr std::string_view kEndReady =
    "UPDATE runs SET state='ended', ended_at=?1 WHERE ended_at IS NULL AND state='ready'";
constexpr std::string_view kEndLost =
    "UPDATE runs SET state='lost', ended_at=?1,\n"
    "                error = CASE WHEN error='' THEN 'the studio closed while this session was running' ELSE error END\n"
    "             WHERE ended_at IS NULL";

// The prompts of the runs left open that were never confirmed, not delivered or failed.
constexpr std::string_view kPromptsLeftClose =
    "UPDATE prompts SET stage='failed', note='the studio closed while this session was running', updated_at=?1\n"
    " WHERE stage NOT IN ('confirmed', 'failed', 'not_delivered')\n"
    "   AND run_id IN (SELECT id FROM runs WHERE ended_at IS NULL)";

// Whether engine.json names a live engine of this program. A stale answer is said once on
// standard error and remembered for the database's event log.
bool live_engine_named(const std::string& data, const std::optional<std::string>& program,
                       std::optional<std::string>& stale_said) {
  auto info = engine_json_read(data);
  if (!info) return false;
  auto look = engine_live_check(*info, program);
  if (!look.stale.empty() && !stale_said) {
    stale_said = "engine.json names port " + std::to_string(info->port) + " and process " +
                 std::to_string(info->pid) + ", but " + look.stale + "; this engine starts on a new port";
    std::fprintf(stderr, "tollivane: %s\n", stale_said->c_str());
  }
  return look.live;
}

// Step 10: the probe's own agent program becomes the Codex and Grok program unless the
// person already chose one.
Result<void> probe_programs_set(Db& db, const std::string& program) {
  for (std::string_view key : {"cli.codex.path", "cli.grok.path"}) {
    auto current = settings_get(db, key);
    if (!current) return std::unexpected(current.error());
    if (*current && !text_trim(**current).empty()) continue;
    if (auto r = settings_set(db, key, program); !r) return r;
  }
  return {};
}

// Step 17: the registry of lines to the paired computers. Their lines are started by the
// peer link once it is part of the engine; the registry itself exists from the start.
std::shared_ptr<ComputerLines> computer_lines_new(std::shared_ptr<HostConnList>, std::shared_ptr<Db> db,
                                                  std::shared_ptr<LineIdentity>, bool) {
  return std::make_shared<ComputerLines>(std::move(db));
}

}  // namespace

std::string engine_token_new() { return uuid_v4_text() + uuid_v4_text(); }

EngineLiveLook engine_live_check(const EngineInfo& info, const std::optional<std::string>& program) {
  EngineLiveLook look;
  // The process is looked at before the port is dialled: the hello carries the token,
  // which must not reach whatever holds the port after the engine has gone.
  if (look.stale = engine_process_doubt(info, program.value_or("")); !look.stale.empty()) return look;
  auto stream = local_engine_dial(info, engine_hello_build(1, 1), kLiveAnswerMs);
  if (!stream) return look;
  stream->shutdown();
  // Anything but an engine's hello answer means the port now belongs to someone else.
  auto answer = json_parse_strict(stream->answer);
  if (!answer || !answer->is_object() || !answer->contains("hello")) {
    look.stale = "what answers there is no engine";
    return look;
  }
  // Another program may have taken the port while the named process still runs: only an
  // answer from that process itself is trusted.
  auto pid = json_int64(json_member(*answer, "pid"));
  if (!pid || *pid != int64_t{info.pid}) {
    look.stale = "the process that answers there is another one";
  } else {
    look.live = true;
  }
  return look;
}

void vault_problem_alert(Db& db, int64_t now) {
  std::string why = vault_problem();
  if (why.empty()) return;
  AlertRaise alert;
  alert.key = "vault_unreachable";
  alert.kind = "vault_unreachable";
  alert.severity = "critical";
  alert.body["message"] = why;
  alert.at_ms = now;
  (void)alert_raise(db, alert);
}

void runs_left_close(Db& db, int64_t now) {
  std::string at = utc_text_from_ms(now);
  auto conn = db.lock();
  // One transaction: the prompts the runs never finished with are closed with them.
  (void)conn->transaction([&](Conn& c) -> Result<void> {
    if (auto r = c.run(kPromptsLeftClose, at); !r) return std::unexpected(r.error());
    if (auto r = c.run(kEndReady, at); !r) return std::unexpected(r.error());
    if (auto r = c.run(kEndLost, at); !r) return std::unexpected(r.error());
    return {};
  });
}

namespace {

// Steps 1-5: the private folder, and the engine lock once no live engine serves the folder.
// Empty when another engine serves it (or is still starting and does so within the wait).
Result<std::optional<platform::LockFile>> folder_claim(const std::string& data,
                                                       const std::optional<std::string>& program,
                                                       std::optional<std::string>& stale_said) {
  using Claimed = std::optional<platform::LockFile>;
  if (auto r = private_dirs_create(data); !r) return std::unexpected(r.error());
  // A folder made earlier with wider permissions is made private: it holds the token,
  // the database and the person's attachments.
  if (auto r = private_dir_tighten(data); !r) return std::unexpected(r.error());
  if (auto r = private_dir_tighten(data + "/attachments"); !r) return std::unexpected(r.error());
  if (live_engine_named(data, program, stale_said)) return Claimed();

  // The engine lock, waiting for an engine that is still starting.
  auto lock = platform::lock_file_open(data + "/engine.lock");
  if (!lock) return std::unexpected(lock.error());
  auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    auto taken = lock->try_lock();
    if (!taken) return std::unexpected(taken.error());
    if (*taken) break;
    if (std::chrono::steady_clock::now() >= deadline) return Claimed();
    if (live_engine_named(data, program, stale_said)) return Claimed();
    std::this_thread::sleep_for(kLockRetry);
  }
  // An engine that finished starting between the two looks wins.
  if (live_engine_named(data, program, stale_said)) return Claimed();
  return Claimed(std::move(*lock));
}

// Step 6: the database, with the thread-failure recorder and the accounts' session folders.
Result<std::shared_ptr<Db>> engine_db_open(const std::string& data, const std::optional<std::string>& stale_said) {
  auto db = db_open(data + "/tollivane.db");
  if (!db) return std::unexpected(db.error());
  // What escapes a thread's body is kept where the person can see it later.
  thread_failure_recorder_set([weak = std::weak_ptr<Db>(*db)](std::string_view thread, std::string_view what) {
    auto held = weak.lock();
    if (!held) return;
    Json body = Json::object();
    body["thread"] = std::string(thread);
    body["error"] = std::string(what);
    app_event_add(*held, "thread_failed", body);
  });
  if (stale_said) {
    Json body = Json::object();
    body["stale"] = *stale_said;
    app_event_add(**db, "engine_file", body);
  }
  (*db)->set_claude_dir(claude_config_dir());
  // The added accounts' session folders, for every reader of session logs from here on.
  agent_caches_refresh(**db);
  return *db;
}

// Steps 18-19: the engine context every handler and background thread receives, and the
// run engine's services installed on it.
std::shared_ptr<EngineContext> engine_context_build(const EngineStart& start, const std::shared_ptr<Db>& db,
                                                    const std::shared_ptr<SecretStore>& secrets,
                                                    const std::shared_ptr<RunRegistries>& registries,
                                                    const std::shared_ptr<HostConnList>& connections,
                                                    const std::shared_ptr<DutiesCell>& duties,
                                                    std::shared_ptr<FirstScanState> first_scan,
                                                    std::shared_ptr<ComputerLines> lines,
                                                    const std::string& computer_id) {
  auto context = std::make_shared<EngineContext>();
  context->data = start.data;
  context->hook_program = start.hook_program;
  context->db = db;
  context->secrets = secrets;
  // A run's status as the studio reads it; a database that cannot be read is the error.
  context->run_status = std::make_shared<const RunStatusLookup>(
      [weak = std::weak_ptr<RunRegistries>(registries)](int64_t run_id) -> Result<std::optional<SharedJson>> {
        auto runs = weak.lock();
        if (!runs) return std::optional<SharedJson>();
        auto status = run_alive_check(*runs, run_id);
        if (!status) return fail(refused_text(status.error()));
        if (!*status) return std::optional<SharedJson>();
        return std::optional<SharedJson>(SharedJson(run_status_json(**status)));
      });
  context->runs = registries;
  // Accounts that come or go change the session roots: the cached account folders are read
  // again and the duties' watcher (when this engine runs them) follows, on a thread of its
  // own, since the sink must not wait.
  context->events = engine_event_sink(connections, [weak = std::weak_ptr<DutiesCell>(duties),
                                                     weak_db = std::weak_ptr<Db>(db)] {
    (void)background_thread_start("tollivane-folders", [weak, weak_db] {
      auto held = weak_db.lock();
      if (!held) return;
      std::shared_ptr<SessionWatcher> watcher;
      if (auto cell = weak.lock()) {
        std::lock_guard g(cell->lock);
        if (cell->handle) watcher = cell->handle->session_watcher;
      }
      accounts_changed_follow(*held, watcher.get());
    });
  });
  context->first_scan = std::move(first_scan);
  context->finders = start.finders ? start.finders : host_shared_new(program_finders_new());
  context->lines = std::move(lines);
  context->connections = connections;
  context->computer_id = computer_id;
  context->agent = start.agent;
  // The run engine: Claude Code's stream and window starts and the prompt sender the queue uses.
  claude_run_start_install();
  claude_window_run_start_install();
  codex_run_start_install();
  grok_run_start_install();
  // The session scans read the usage of the logs they find.
  usage_scan_fill_install();
  run_prompt_sender_install(*context);
  run_change_install(*context);
  // Failures no rule tells apart are put to the program chosen for background asks.
  retry_judge_install(*registries, retry_judge_over_ask(retry_judge_ask(context->db, context->data)));
  // Requests put to the owner are explained by the program chosen for the project.
  request_explainer_install(*registries, std::make_shared<EngineExplainer>(context->data));
  return context;
}

// Step 20: the background duties, run here only for an agent computer; a studio's engine
// leaves them to the studio process.
Result<void> agent_duties_start(const EngineStart& start, EngineContext& context, ChangeChannels channels,
                                const std::shared_ptr<std::atomic<bool>>& notices_held,
                                const std::shared_ptr<DutiesCell>& duties) {
  if (start.agent) {
    NoticePair notices;
    notices.send = [sink = context.events](const Notice& notice) { notice_event_emit(sink, notice); };
    notices.held = [notices_held] { return notices_held->load(); };
    auto handle = duties_start(context, std::move(channels), std::move(notices), std::nullopt, true);
    if (!handle) return std::unexpected(handle.error());
    if (*handle) {
      std::lock_guard g(duties->lock);
      if (!duties->handle) duties->handle = *handle;
    }
  } else {
    // Nobody reads the changes here; dropping the receiving ends makes every send a no-op
    // instead of a queue that grows for the life of the engine.
    ChangeReceivers unread = std::move(channels.receivers);
  }
  return {};
}

// Step 23: the LAN announcement: made once the listener for other computers is open,
// refreshed by the periodic loop; an engine started with --local never announces itself.
// Empty inputs when this engine does not announce.
std::optional<LanInputs> lan_start(const EngineStart& start, HostState& host, LanState& lan,
                                   const std::string& computer_id) {
  if (!lan_announces(start.listen.has_value(), start.agent, start.local_only)) return std::nullopt;
  LanInputs lan_inputs;
  lan_inputs.far_port = [h = &host]() -> std::optional<uint16_t> {
    uint16_t p = h->far_port.load();
    if (!h->far_listening.load() || p == 0) return std::nullopt;
    return p;
  };
  lan_inputs.display_name = [db = host.db] { return device_name_get(*db); };
  lan_inputs.computer_id = computer_id;
  lan_inputs.agent = start.agent;
  lan_inputs.registrar = lan_registrar_platform();
  lan_announce(lan, lan_inputs);
  return lan_inputs;
}

// Step 29: what the periodic loop calls: the hook events, the tray and the LAN announcement.
LoopConfig loop_config_build(const EngineStart& start, HostState& host, const HostLinkSetup& setup,
                             const std::shared_ptr<HostConnList>& connections, const std::optional<TrayHandle>& tray,
                             const std::shared_ptr<LanState>& lan, const std::optional<LanInputs>& lan_inputs) {
  LoopConfig config;
  config.times.alone_stop_after = start.alone_stop_after;
  config.times.studio_gone_after = start.studio_gone_after;
  config.times.awake_after = start.awake_after;
  config.program_path = start.program_path;
  config.hook_events_take = [setup, connections] { hook_events_take(setup, *connections); };
  if (tray) {
    config.tray_hide = [tray] { engine_tray_title(tray, false, {}); };
    config.tray_title = [tray, h = &host](bool shown) {
      engine_tray_title(tray, shown, shown ? tray_counts(*h) : TrayCounts{});
    };
    config.tray_remove = [tray] { engine_tray_remove(tray); };
  }
  if (lan_inputs) {
    config.lan_refresh = [lan, inputs = *lan_inputs] { lan_announce(*lan, inputs); };
    config.lan_withdraw = [lan] { lan_withdraw(*lan); };
  }
  return config;
}

// Step 21: the host state: the context's records, the start record's flags and durations.
std::shared_ptr<HostState> host_state_build(const EngineStart& start, const std::shared_ptr<EngineContext>& context,
                                            ChangeSenders senders, std::string computer_name,
                                            std::shared_ptr<std::atomic<bool>> notices_held,
                                            std::shared_ptr<LineIdentity> line, EngineInfo info,
                                            std::shared_ptr<DutiesCell> duties) {
  auto host = std::make_shared<HostState>();
  host->changes = std::move(senders);
  host->data = start.data;
  host->computer_id = context->computer_id;
  host->computer_name = std::move(computer_name);
  host->context = context;
  host->autostart = start.autostart;
  host->registries = context->runs;
  host->db = context->db;
  host->notices_held = std::move(notices_held);
  host->connections = context->connections;
  host->line = std::move(line);
  host->protocol_oldest = start.protocol_oldest;
  host->protocol_newest = start.protocol_newest;
  host->info = std::move(info);
  host->duties = std::move(duties);
  host->alone_stop_after = start.alone_stop_after;
  host->studio_gone_after = start.studio_gone_after;
  host->awake_after = start.awake_after;
  host->program_path = start.program_path;
  host->agent = start.agent;
  host->local_only = start.local_only;
  host->port_fallback = start.or_any || !start.listen;
  host->listen_on_demand = start.listen_on_demand;
  host->phones_allowed = !start.agent;
  return host;
}

// Steps 26-27: the hook program's copy is refreshed when one was installed before (the first
// start after an update replaces a stale copy; none is made here otherwise).
void hook_program_refresh(const EngineStart& start) {
  std::error_code ignored_error;
  if (!start.hook_program.empty() && std::filesystem::is_regular_file(start.hook_program, ignored_error) &&
      std::filesystem::is_regular_file(hook_program_path(start.data), ignored_error)) {
    (void)hook_program_install(start.hook_program, start.data);
  }
}

}  // namespace

Result<HostStartEnd> host_start(EngineStart start) {
  const std::string data = start.data;
  // An operation that two areas register could not be served as either means it.
  if (const auto& operations = engine_operations(); !operations) return std::unexpected(operations.error());

  // 1-5: the folder, and a live engine already serving it; else the engine lock.
  const auto program = platform::own_program_path();
  std::optional<std::string> stale_said;
  auto lock = folder_claim(data, program, stale_said);
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) return HostStartEnd::not_needed;

  // 6: the database.
  auto db = engine_db_open(data, stale_said);
  if (!db) return std::unexpected(db.error());

  // 7: the local listener.
  auto listener = platform::tcp_listen_loopback(0);
  if (!listener) return std::unexpected(Error("cannot listen on this machine", listener.error().display()));
  uint32_t pid = static_cast<uint32_t>(::getpid());
  auto port = platform::socket_local_port(listener->get());
  if (!port) return std::unexpected(port.error());

  // 8-11: token, connections, launch settings, change channels.
  std::string token = engine_token_new();
  auto connections = std::make_shared<HostConnList>();
  LaunchSettings launch;
  launch.data = data;
  if (start.probe) {
    launch = *start.probe;
    if (const auto& program = launch.programs[0]; program) {
      if (auto r = probe_programs_set(**db, *program); !r) return std::unexpected(r.error());
    }
  }
  ChangeChannels channels = change_channels_new();
  ChangeSenders senders = channels.senders;

  // 12: what the previous engine of this folder left open.
  runs_left_close(**db, now_ms());
  vault_problem_alert(**db, now_ms());

  // 13: the run registries.
  auto registries = run_registries_new(*db, launch, run_changed_notifier(senders, connections));

  // 14-16: this computer, its line identity, the first scan.
  auto computer_id = device_id_get(**db);
  if (!computer_id) return std::unexpected(computer_id.error());
  std::string computer_name = device_name_get(**db);
  auto secrets = start.secrets ? start.secrets : vault_secrets_new();
  auto line = line_identity_new(data, start.line_secrets ? start.line_secrets : secrets, *computer_id);
  auto first_scan = std::make_shared<FirstScanState>();
  // An agent engine's own duties run the first scan; any other engine has none to wait for.
  if (!start.agent) first_scan->outcome.emplace(ScanReport{});

  // 17: the lines to other computers.
  std::shared_ptr<ComputerLines> lines;
  if (start.serves_computers) lines = computer_lines_new(connections, *db, line, start.wake_lines);

  // 18-19: the engine context and the notice hold switch.
  auto duties = std::make_shared<DutiesCell>();
  auto context = engine_context_build(start, *db, secrets, registries, connections, duties, first_scan, lines,
                                      *computer_id);
  auto notices_held = std::make_shared<std::atomic<bool>>(false);

  // 20: the background duties of an agent computer.
  if (auto r = agent_duties_start(start, *context, std::move(channels), notices_held, duties); !r)
    return std::unexpected(r.error());

  // 21: the host state.
  auto host = host_state_build(start, context, senders, computer_name, notices_held, line,
                               EngineInfo{pid, *port, token, std::nullopt}, duties);
  if (start.host_ready) start.host_ready(host);

  // 22: the listener for other computers opens here once it is part of the engine; until
  // then the engine serves this computer only, and a port asked for with --listen is not
  // taken silently: the engine says it does not listen.
  if (start.listen) {
    const std::string words = "this engine does not listen for other computers yet; port " +
                              std::to_string(*start.listen) + " is not opened";
    std::fprintf(stderr, "tollivane: %s\n", words.c_str());
    app_event_add(*host->db, "door", Json{{"error", words}});
  }

  // 23: the LAN announcement.
  auto lan = std::make_shared<LanState>();
  const std::optional<LanInputs> lan_inputs = lan_start(start, *host, *lan, *computer_id);

  // 24: publish the address.
  {
    std::lock_guard g(host->info_lock);
    if (auto r = engine_json_write(data, host->info); !r) return std::unexpected(r.error());
  }

  // 25: the accept thread.
  HostLinkSetup setup;
  setup.token = token;
  setup.data = data;
  setup.protocol_oldest = start.protocol_oldest;
  setup.protocol_newest = start.protocol_newest;
  setup.agent = start.agent;
  setup.run_changed = registries->run_changed;
  setup.hook_ingest = [data, db = host->db] { return hook_events_ingest(data, *db, now_ms()).kept; };
  helper_services_fill(setup.helpers, context);
  auto accept = std::make_shared<AcceptControl>();
  host->accept = accept;
  if (auto r = host_listener_start(context, std::move(*listener), setup, accept); !r) {
    engine_file_remove_if_ours(data, token);
    return std::unexpected(r.error());
  }

  // 26-28: the hook program's copy, and the hook events left while no engine ran.
  hook_program_refresh(start);
  hook_events_take(setup, *connections);
  // The tray of an engine that a studio computer runs without a window.
  std::optional<TrayHandle> tray;
  if (start.program_path && start.desk) tray = engine_tray_start(*host, *start.program_path, start.desk);

  // 29: the periodic loop, until the engine stops.
  host_loop(*host, loop_config_build(start, *host, setup, connections, tray, lan, lan_inputs));
  return HostStartEnd::stopped;
}

}  // namespace tv
