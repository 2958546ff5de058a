// Keep-awake on Linux: a systemd-logind inhibitor lock ("sleep:idle", mode "block") taken
// over the system bus. logind hands back a file descriptor; the lock lasts exactly as long
// as that descriptor stays open, so the request object owns it and closing it releases the
// lock. Without a system bus or without logind nothing can be held: "not available".
#include "platform/keep_awake.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <string>

namespace tv::platform {

namespace {

// A call to logind answers at once; this bounds a bus that accepts but never answers.
constexpr int kCallTimeoutMs = 5000;

class InhibitLock final : public AwakeRequest {
 public:
  explicit InhibitLock(int fd) : fd_(fd) {}
  ~InhibitLock() override {
    if (fd_ >= 0) ::close(fd_);
  }
  InhibitLock(const InhibitLock&) = delete;
  InhibitLock& operator=(const InhibitLock&) = delete;

 private:
  int fd_;
};

// The replies that mean nobody on the bus takes inhibitor requests.
bool means_absent(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE);
}

std::string error_text(const GError* error) { return error && error->message ? error->message : "unknown error"; }

}  // namespace

Result<std::unique_ptr<AwakeRequest>> keep_awake_request(std::string_view reason) {
  GError* error = nullptr;
  // A private connection rather than the process-wide system bus: GLib's shared bus ends
  // the process when the bus goes away, and the lock does not need the connection once
  // the descriptor is ours.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!address) {
    g_clear_error(&error);
    return std::unexpected(Error(std::string(kAwakeNotAvailable)));
  }
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error);
  g_free(address);
  if (!bus) {
    g_clear_error(&error);
    return std::unexpected(Error(std::string(kAwakeNotAvailable)));
  }

  std::string why(reason);
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep:idle", "Tollivane", why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);

  if (!reply) {
    bool absent = means_absent(error);
    std::string text = error_text(error);
    g_clear_error(&error);
    if (absent) return std::unexpected(Error(std::string(kAwakeNotAvailable)));
    return std::unexpected(Error("the system refused to stay awake", text));
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = -1;
  if (fds) {
    // Takes a duplicate of the descriptor; the list closes its own copy when freed.
    fd = g_unix_fd_list_get(fds, index, &error);
    g_object_unref(fds);
  }
  if (fd < 0) {
    std::string text = error_text(error);
    g_clear_error(&error);
    return std::unexpected(Error("the system refused to stay awake", text));
  }
  return std::unique_ptr<AwakeRequest>(std::make_unique<InhibitLock>(fd));
}

}  // namespace tv::platform
