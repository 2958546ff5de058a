// The Secret Service vault: secrets kept by the desktop's keyring (GNOME Keyring, KWallet)
// over the session bus, through libsecret. Items carry a schema of our own, and lookups
// match on its name, so an item that another program stored under the same attribute is
// never read, replaced or removed by us.
#include <libsecret/secret.h>

#include <cstdlib>
#include <mutex>

#include "platform/vault.h"

namespace tv::platform {

namespace {

constexpr char kSchemaName[] = "app.tollivane.Secret";
constexpr char kServiceName[] = "org.freedesktop.secrets";
constexpr char kServicePath[] = "/org/freedesktop/secrets";
// How long a call may wait for the keyring before the vault counts as absent.
constexpr int kPingTimeoutMs = 5000;

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = kSchemaName;
    // Not SECRET_SCHEMA_DONT_MATCH_NAME: the schema's name is part of every lookup.
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

/// Takes ownership of a GError and gives its message.
std::string take_message(GError* err, const char* fallback) {
  if (!err) return fallback;
  std::string m = err->message ? err->message : fallback;
  g_error_free(err);
  return m;
}

/// D-Bus carries text only: a target with a zero byte or invalid UTF-8 cannot be a name.
bool target_ok(const std::string& target) {
  return target.find('\0') == std::string::npos &&
         g_utf8_validate(target.data(), static_cast<gssize>(target.size()), nullptr);
}

/// The attribute table of one target; it borrows the target's text.
class Attributes {
 public:
  explicit Attributes(const std::string& target) : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  GHashTable* table_;
};

class SecretServiceVault final : public Vault {
 public:
  explicit SecretServiceVault(SecretService* service) : service_(service) {}
  ~SecretServiceVault() override { g_object_unref(service_); }
  SecretServiceVault(const SecretServiceVault&) = delete;
  SecretServiceVault& operator=(const SecretServiceVault&) = delete;

  Result<void> keep(const std::string& target, const std::string& secret) override {
    if (!target_ok(target)) return fail("the name is not valid UTF-8 text");
    std::lock_guard guard(mu_);
    Attributes attrs(target);
    std::string label = "Tollivane: " + target;
    // libsecret copies the bytes into its own memory, which it clears when freed.
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* err = nullptr;
    // The default collection; an item of the same schema and target is replaced.
    gboolean ok = secret_service_store_sync(service_, schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                            label.c_str(), value, nullptr, &err);
    secret_value_unref(value);
    if (!ok) return fail(take_message(err, "the keyring refused the item"));
    if (err) g_error_free(err);
    return {};
  }

  Result<std::optional<std::string>> read(const std::string& target) override {
    if (!target_ok(target)) return fail("the name is not valid UTF-8 text");
    std::lock_guard guard(mu_);
    Attributes attrs(target);
    GError* err = nullptr;
    SecretValue* value = secret_service_lookup_sync(service_, schema(), attrs.get(), nullptr, &err);
    if (err) {
      if (value) secret_value_unref(value);
      return fail(take_message(err, "the keyring did not answer"));
    }
    if (!value) return std::nullopt;
    gsize size = 0;
    const gchar* bytes = secret_value_get(value, &size);
    std::optional<std::string> out(std::in_place, bytes ? bytes : "", bytes ? size : 0);
    secret_value_unref(value);
    return out;
  }

  Result<void> remove(const std::string& target) override {
    if (!target_ok(target)) return fail("the name is not valid UTF-8 text");
    std::lock_guard guard(mu_);
    Attributes attrs(target);
    GError* err = nullptr;
    // FALSE without an error means nothing matched: that counts as removed.
    secret_service_clear_sync(service_, schema(), attrs.get(), nullptr, &err);
    if (err) return fail(take_message(err, "the keyring did not answer"));
    return {};
  }

  bool present() override {
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service_));
    if (!bus || g_dbus_connection_is_closed(bus)) return false;
    GError* err = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, kServiceName, kServicePath, "org.freedesktop.DBus.Peer", "Ping",
                                    nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kPingTimeoutMs, nullptr, &err);
    if (!reply) {
      if (err) g_error_free(err);
      return false;
    }
    g_variant_unref(reply);
    return true;
  }

 private:
  SecretService* service_;
  std::mutex mu_;
};

}  // namespace

std::unique_ptr<Vault> vault_open_secret_service() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return nullptr;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return nullptr;
  }
  // The shared session connection would otherwise end the whole process when the bus
  // goes away; losing the keyring only makes the vault's calls fail.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_object_unref(bus);
  // Opening a session is a call to the service: it fails when none answers.
  SecretService* service =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (!service) {
    if (err) g_error_free(err);
    return nullptr;
  }
  if (err) g_error_free(err);
  return std::make_unique<SecretServiceVault>(service);
}

}  // namespace tv::platform
