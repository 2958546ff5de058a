// Desktop notifications of the studio.
#include "src/studio/notices.h"

#include <nlohmann/json.hpp>

#include "engine/store/settings.h"
#include "platform/notify.h"
#include "src/studio/bridge.h"
#include "src/studio/config.h"
#include "src/studio/state.h"
#include "src/studio/window.h"

namespace tv {

void toast_show(StudioApp& app, const std::shared_ptr<Db>& db, const Notice& notice) {
  platform::DesktopNotice n;
  n.title = notice.title;
  for (size_t i = 0; i < notice.lines.size() && i < 2; ++i) n.lines.push_back(notice.lines[i]);
  n.attribution = device_name_get(*db);
  n.quiet = notice.quiet;
  n.clicked = [&app, db, reference = notice.session_id] { toast_clicked(app, db, reference); };
  auto shown = platform::desktop_notice_show(kStudioName, n);
  if (shown) return;
  Json body = Json::object();
  body["kind"] = notice.kind;
  body["session"] = notice.session_id;
  body["error"] = shown.error().display();
  app_event_add(*db, "notice", body);
}

void toast_clicked(StudioApp& app, const std::shared_ptr<Db>& db, const std::string& reference) {
  auto* shell = app.shell();
  if (shell && shell->window_exists("main")) {
    main_window_show(app);
    if (!reference.empty()) studio_emit(app, "open-session", Json(reference));
    return;
  }
  if (!reference.empty()) (void)settings_set(*db, "open.session", reference);
  main_window_show(app);
}

}  // namespace tv
