// The engine's event sink, the computers-changed notifier and the in-memory secrets.
#include "engine/host/callbacks.h"

#include <nlohmann/json.hpp>

#include "engine/host/connection.h"
#include "engine/link/lines.h"

namespace tv {

EventSink engine_event_sink(std::shared_ptr<HostConnList> connections, std::function<void()> accounts_changed) {
  return [connections, accounts_changed](std::string_view name, const Json& payload) {
    if (name == "accounts-changed" && accounts_changed) accounts_changed();
    if (connections) lines_push_all(*connections, push_line(name, payload));
  };
}

void computers_changed_notify(HostConnList& connections) {
  lines_push_all(connections, push_line("computers-changed", Json(nullptr)));
}

std::function<void()> computers_changed_notifier(std::shared_ptr<HostConnList> connections) {
  return [connections] {
    if (connections) computers_changed_notify(*connections);
  };
}

Result<void> MemorySecrets::write(const std::string& name, const std::string& value) {
  std::lock_guard lock(lock_);
  values_[name] = value;
  return {};
}

Result<std::optional<std::string>> MemorySecrets::read(const std::string& name) {
  std::lock_guard lock(lock_);
  auto it = values_.find(name);
  if (it == values_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<void> MemorySecrets::remove(const std::string& name) {
  std::lock_guard lock(lock_);
  values_.erase(name);
  return {};
}

}  // namespace tv
