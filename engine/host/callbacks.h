// The small services the engine start-up hands to the rest of the engine: the event sink
// that fans every event out to the connected studios, the notifier that tells them the
// list of computers changed, and the in-memory secret store of the probe mode.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/core/context.h"
#include "engine/core/event_sink.h"

namespace tv {

class HostConnList;

/// The engine's event sink: queues {"push": name, "data": payload} on every connection of
/// the list and never waits for them. For "accounts-changed", `accounts_changed` (when
/// set) runs first: the start-up makes it refresh the agent programs' facts and re-arm the
/// folder watch when this engine runs the duties.
EventSink engine_event_sink(std::shared_ptr<HostConnList> connections,
                            std::function<void()> accounts_changed = nullptr);

/// Sends {"push":"computers-changed","data":null} to every connection.
void computers_changed_notify(HostConnList& connections);
/// The same as a callable holding the list, for the registry of computer lines.
std::function<void()> computers_changed_notifier(std::shared_ptr<HostConnList> connections);

/// Secrets in a table in memory, never written to disk (the probe mode's store).
class MemorySecrets final : public SecretStore {
 public:
  Result<void> write(const std::string& name, const std::string& value) override;
  Result<std::optional<std::string>> read(const std::string& name) override;
  Result<void> remove(const std::string& name) override;
  bool is_system() const override { return false; }

 private:
  std::mutex lock_;
  std::map<std::string, std::string> values_;  // guarded by lock_
};

}  // namespace tv
