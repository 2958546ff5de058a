// Keep-awake: a stand-in for logind on a private bus shows that the inhibitor's descriptor
// is held while the request lives and closed when it is dropped; a system bus address that
// leads nowhere, and a bus on which nobody owns logind's name, read as "not available".
#include "platform/keep_awake.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/keyring.h"
#include "tests/support/temp_dir.h"

namespace tv::platform {
namespace {

// Points the system bus at `address` for one test and puts the old value back afterwards.
class SystemBusAt {
 public:
  explicit SystemBusAt(const std::string& address) {
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_ = old;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  ~SystemBusAt() {
    if (old_) setenv("DBUS_SYSTEM_BUS_ADDRESS", old_->c_str(), 1);
    else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

 private:
  std::optional<std::string> old_;
};

TEST(KeepAwake, NoSystemBusIsNotAvailable) {
  test::TempDir dir;
  SystemBusAt bus("unix:path=" + dir.file("no-bus-here"));
  auto r = keep_awake_request("Tollivane: a session is working");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), kAwakeNotAvailable);
}

TEST(KeepAwake, BusWithoutLogindIsNotAvailable) {
  // A private bus of our own on which nobody owns org.freedesktop.login1.
  auto address = test::private_keyring();
  if (!address) GTEST_SKIP() << address.error();
  SystemBusAt bus(*address);
  auto r = keep_awake_request("Tollivane: a session is working");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), kAwakeNotAvailable);
}

// Owns org.freedesktop.login1 on the bus and answers Inhibit with the write end of a pipe,
// keeping the read end: once every copy of the write end is closed, the read end hangs up.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address) : address_(address) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock g(lock_);
    ready_cv_.wait(g, [this] { return ready_ != 0; });
  }
  ~FakeLogind() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
    if (read_end_ >= 0) close(read_end_);
  }
  bool ready() const { return ready_ > 0; }
  int read_end() const { return read_end_; }
  std::vector<std::string> args() {
    std::lock_guard g(lock_);
    return args_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeLogind*>(self_ptr);
    if (std::string(method) != "Inhibit") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no");
      return;
    }
    const gchar *what, *who, *why, *mode;
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    {
      std::lock_guard g(self->lock_);
      self->args_ = {what, who, why, mode};
      self->read_end_ = fds[0];
    }
    GUnixFDList* list = g_unix_fd_list_new();
    gint index = g_unix_fd_list_append(list, fds[1], nullptr);  // appends a duplicate
    close(fds[1]);
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), list);
    g_object_unref(list);
  }

  void serve() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GError* error = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, nullptr, &error);
    bool ok = bus != nullptr;
    if (ok) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
          "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
          "<arg type='s' direction='in'/><arg type='h' direction='out'/></method></interface></node>",
          nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      ok = g_dbus_connection_register_object(bus, "/org/freedesktop/login1", node->interfaces[0], &vtable, this,
                                             nullptr, nullptr) != 0;
      g_dbus_node_info_unref(node);
      GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", "org.freedesktop.login1", 4u),
                                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      ok = ok && reply != nullptr;
      if (reply) g_variant_unref(reply);
    }
    g_clear_error(&error);
    loop_ = g_main_loop_new(ctx, FALSE);
    {
      std::lock_guard g(lock_);
      ready_ = ok ? 1 : -1;
    }
    ready_cv_.notify_all();
    if (ok) g_main_loop_run(loop_);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::string address_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable ready_cv_;
  int ready_ = 0;
  std::atomic<GMainLoop*> loop_{nullptr};
  std::vector<std::string> args_;
  int read_end_ = -1;
};

// Whether the pipe's writers are all gone, waiting at most `ms`.
bool hung_up(int read_end, int ms) {
  pollfd p{read_end, POLLIN, 0};
  return poll(&p, 1, ms) == 1 && (p.revents & POLLHUP) != 0;
}

TEST(KeepAwake, InhibitorIsHeldWhileTheRequestLivesAndReleasedWhenDropped) {
  auto address = test::private_keyring();
  if (!address) GTEST_SKIP() << address.error();
  FakeLogind logind(*address);
  ASSERT_TRUE(logind.ready());
  SystemBusAt bus(*address);

  auto r = keep_awake_request("Tollivane: a session is working");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(logind.args(),
            (std::vector<std::string>{"sleep:idle", "Tollivane", "Tollivane: a session is working", "block"}));
  ASSERT_GE(logind.read_end(), 0);
  EXPECT_FALSE(hung_up(logind.read_end(), 200));
  r->reset();
  EXPECT_TRUE(hung_up(logind.read_end(), 3000));
}

}  // namespace
}  // namespace tv::platform
