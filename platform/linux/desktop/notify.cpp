// Desktop notifications on Linux through libnotify. The default action is the click; its
// handler runs on the main loop, which GTK turns. A shown notification is kept (at most
// 30) so that its click still reaches its handler.
#include "platform/notify.h"

#include <libnotify/notify.h>

#include <deque>
#include <mutex>

namespace tv::platform {

namespace {

constexpr size_t kKeptNotices = 30;

struct NoticeClick {
  std::function<void()> clicked;
};

std::mutex& desktop_notice_lock() {
  static std::mutex lock;
  return lock;
}

// Guarded by desktop_notice_lock.
std::deque<NotifyNotification*>& desktop_notices_kept() {
  static std::deque<NotifyNotification*> kept;
  return kept;
}

std::string desktop_notice_body(const DesktopNotice& notice) {
  std::string body;
  for (const auto& line : notice.lines) {
    if (!body.empty()) body += '\n';
    body += line;
  }
  if (!notice.attribution.empty()) {
    if (!body.empty()) body += '\n';
    body += notice.attribution;
  }
  return body;
}

}  // namespace

Result<void> desktop_notice_show(const std::string& app_name, const DesktopNotice& notice) {
  std::lock_guard g(desktop_notice_lock());
  if (!notify_is_initted() && !notify_init(app_name.c_str())) return fail("the notification service is not there");
  // libnotify reads the body as markup: the texts are escaped.
  gchar* title = g_markup_escape_text(notice.title.c_str(), -1);
  gchar* body = g_markup_escape_text(desktop_notice_body(notice).c_str(), -1);
  NotifyNotification* n = notify_notification_new(title, body, nullptr);
  g_free(title);
  g_free(body);
  if (notice.quiet) notify_notification_set_hint(n, "suppress-sound", g_variant_new_boolean(TRUE));
  if (notice.clicked) {
    notify_notification_add_action(
        n, "default", "Open",
        +[](NotifyNotification*, char*, gpointer data) {
          auto* click = static_cast<NoticeClick*>(data);
          if (click->clicked) click->clicked();
        },
        new NoticeClick{notice.clicked}, [](gpointer data) { delete static_cast<NoticeClick*>(data); });
  }
  GError* error = nullptr;
  if (!notify_notification_show(n, &error)) {
    std::string text = error ? error->message : "unknown failure";
    g_clear_error(&error);
    g_object_unref(n);
    return fail("the desktop did not take the notice: ", text);
  }
  auto& kept = desktop_notices_kept();
  kept.push_back(n);
  while (kept.size() > kKeptNotices) {
    g_object_unref(kept.front());
    kept.pop_front();
  }
  return {};
}

}  // namespace tv::platform
