// The tray of a headless engine and its desktop notices (see tray.h).
#include "engine/host/tray.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "engine/base/clock.h"
#include "engine/host/state.h"
#include "engine/run/live.h"
#include "engine/store/settings.h"
#include "platform/detached.h"

namespace tv {

struct TrayShown {
  std::mutex lock;
  std::string tooltip;  // guarded by lock
  bool icon = false;    // guarded by lock
};

namespace {

void studio_program_start(const std::string& program) {
  (void)platform::process_start_detached(program, {program});
}

}  // namespace

TrayLabels tray_labels(std::string_view lang) {
  if (lang == "ja") return {"Tollivane を開く", "すべてのセッションを停止"};
  return {"Open Tollivane", "Stop every session"};
}

std::string tray_tooltip(std::string_view lang, int64_t working, int64_t waiting) {
  if (lang == "ja")
    return "Tollivane はバックグラウンドで動作中: 作業中" + std::to_string(working) + "件、要対応" +
           std::to_string(waiting) + "件";
  return "Tollivane in the background: " + std::to_string(working) + " working, " + std::to_string(waiting) +
         " waiting for you";
}

std::optional<TrayHandle> engine_tray_start(HostState& host, const std::string& studio_program,
                                            std::shared_ptr<platform::EngineDesk> desk) {
  if (!desk) return std::nullopt;
  std::string lang = host.db ? studio_lang(*host.db) : "en";
  TrayLabels labels = tray_labels(lang);
  platform::EngineTraySetup setup;
  setup.first_label = labels.open;
  setup.second_label = labels.stop;
  setup.first = [studio_program] { studio_program_start(studio_program); };
  // Only the flag: the periodic loop stops the engine, and with it every session.
  setup.second = [&stop = host.stop] { stop.store(true); };
  // The desk makes one tray per process: a second start gets none.
  if (!desk->tray_make(setup)) return std::nullopt;
  return TrayHandle{std::move(desk), lang, std::make_shared<TrayShown>()};
}

TrayCounts tray_counts(HostState& host) {
  TrayCounts counts;
  if (!host.registries) return counts;
  for (const auto& status : runs_alive_check(*host.registries, now_ms())) {
    if (status.run.state == "working") ++counts.working;
    if (status.run.state == "waiting_input") ++counts.waiting;
  }
  return counts;
}

void engine_tray_title(const std::optional<TrayHandle>& tray, bool shown, const TrayCounts& counts) {
  if (!tray) return;
  if (!shown) {
    engine_tray_remove(tray);
    return;
  }
  std::string text = tray_tooltip(tray->lang, counts.working, counts.waiting);
  {
    std::lock_guard g(tray->shown->lock);
    // An unchanged text on a shown icon sends nothing.
    if (tray->shown->icon && tray->shown->tooltip == text) return;
    tray->shown->icon = true;
    tray->shown->tooltip = text;
  }
  tray->desk->tray_show(text);
}

void engine_tray_remove(const std::optional<TrayHandle>& tray) {
  if (!tray) return;
  {
    std::lock_guard g(tray->shown->lock);
    if (!tray->shown->icon) return;
    tray->shown->icon = false;
  }
  tray->desk->tray_remove();
}

void engine_notice_show(platform::EngineDesk& desk, const std::shared_ptr<Db>& db, const std::string& studio_program,
                        const Notice& notice) {
  platform::DesktopNotice shown;
  shown.title = notice.title;
  for (size_t i = 0; i < notice.lines.size() && i < 2; ++i) shown.lines.push_back(notice.lines[i]);
  if (db) shown.attribution = device_name_get(*db);
  shown.quiet = notice.quiet;
  shown.clicked = [db, studio_program, session = notice.session_id] {
    // The studio reads the setting when it starts and opens that session.
    if (!session.empty() && db) (void)settings_set(*db, "open.session", session);
    studio_program_start(studio_program);
  };
  auto r = desk.notice_show(shown);
  if (r || !db) return;
  Json body = Json::object();
  body["kind"] = notice.kind;
  body["session"] = notice.session_id;
  body["error"] = r.error().display();
  body["alone"] = true;
  app_event_add(*db, "notice", body);
}

}  // namespace tv
