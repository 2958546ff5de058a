// The studio's event bridge.
#include "src/studio/bridge.h"

#include <nlohmann/json.hpp>


#include "engine/base/args.h"
#include "engine/host/threads.h"
#include "engine/sessions/account_folders.h"
#include "src/studio/relaunch.h"
#include "src/studio/state.h"
#include "src/studio/window.h"

namespace tv {

namespace {

// The member as a signed 64-bit integer; 0 when missing, not an integer or out of range.
int64_t bridge_run_of(const Json& object, const char* key) {
  return object.is_object() ? int64_field(object, key).value_or(0) : 0;
}

Json bridge_member(const Json& line, const char* key) {
  if (!line.is_object()) return Json(nullptr);
  auto it = line.find(key);
  return it == line.end() ? Json(nullptr) : *it;
}

void bridge_far(StudioApp& app, const Json& line) {
  Json from = bridge_member(line, "from");
  if (!from.is_string()) from = "";
  Json what = bridge_member(line, "what");
  if (!what.is_string()) return;
  Json said = bridge_member(line, "said");
  const auto& w = what.get_ref<const std::string&>();
  if (w == "run") {
    studio_emit(app, "far-changed", from);
    run_changed_emit(app, bridge_run_of(said, "run"));
  } else if (w == "hooks" || w == "scan-done" || w == "sessions-changed") {
    studio_emit(app, "far-changed", from);
  } else if (w == "setup-changed" || w == "needs-changed") {
    studio_emit(app, w, from);
  } else if (w == "attachment-changed") {
    studio_emit(app, "attachment-changed", said);
  }
}

}  // namespace

void studio_emit(StudioApp& app, std::string_view name, const Json& payload) {
  if (auto* shell = app.shell()) shell->emit(name, json_dump(payload));
}

void run_changed_emit(StudioApp& app, int64_t run) { studio_emit(app, "run-changed", Json(run)); }

void studio_event_forward(StudioApp& app, const std::shared_ptr<std::atomic<bool>>& visible, std::string_view name,
                          const Json& payload) {
  if (name == "accounts-changed") {
    // The added accounts' session folders are read again and the watcher of this process
    // (when it runs the duties) follows, on a thread of its own; the page never hears of it.
    auto engine = app.engine();
    if (!engine || !engine->context || !engine->context->db) return;
    (void)background_thread_start("tollivane-folders", [db = std::weak_ptr<Db>(engine->context->db),
                                                         duties = std::weak_ptr<DutiesHandle>(engine->duties)] {
      auto held = db.lock();
      if (!held) return;
      auto handle = duties.lock();
      accounts_changed_follow(*held, handle ? handle->session_watcher.get() : nullptr);
    });
    return;
  }
  if (name == "sessions-changed" && !visible->load()) return;
  studio_emit(app, name, payload);
}

void engine_push_handle(StudioApp& app, const ChangeSenders& wake, const std::shared_ptr<std::atomic<bool>>& visible,
                        std::string_view name, const Json& line) {
  if (name == "run" || name == "hooks") {
    int64_t run = bridge_run_of(line, "run");
    // A missing receiver (the duties run elsewhere) drops the wake-up.
    wake.runs.send(RunChange{run > 0 ? run : 0});
    wake.wake.send(Wake{});
    if (visible->load()) run_changed_emit(app, run);
    return;
  }
  if (name == "far") {
    if (visible->load()) bridge_far(app, line);
    return;
  }
  if (name == "face-show") {
    main_window_show(app);
    return;
  }
  if (name == "update-restart") {
    studio_relaunch(app);
    return;
  }
  // `mail-changed` would also wake its mailbox's reader here once mail runs in the studio.
  studio_emit(app, name, bridge_member(line, "data"));
}

}  // namespace tv
