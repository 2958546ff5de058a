// The LAN announcement: while the listener for other computers is open, the engine
// announces it by DNS service discovery as "_tollivane._tcp" in "local", under this
// computer's display name, with its id, the format version, its kind and the time of the
// registration. A change of the name or the port replaces it; the stop withdraws it.
// Only the start-up thread and then the periodic loop's thread call these, one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "platform/announce.h"

namespace tv {

inline constexpr std::string_view kLanServiceType = "_tollivane._tcp";

/// The instance's label: the display name with every "." made a space.
std::string lan_instance_label(std::string_view display_name);
/// The full instance name: the label, ".", the service type and ".local".
std::string lan_instance_name(std::string_view display_name);
/// The host: the host name with every "." and space made "-", then ".local".
std::string lan_host_name(std::string_view host_name);
/// This machine's host name: the first non-empty (trimmed) of the environment variables
/// COMPUTERNAME and HOSTNAME, the system's host name, and "computer".
std::string host_name_get();

/// The record of one registration; `at_ms` below 0 is written as 0.
platform::ServiceRecord lan_record(std::string_view display_name, std::string_view computer_id, uint16_t port,
                                   bool agent, std::string_view host_name, int64_t at_ms);

/// Registers a record; null when the platform refused.
using LanRegistrar = std::function<std::unique_ptr<platform::Announcement>(const platform::ServiceRecord&)>;

/// The platform's registrar (service_announce); a refusal gives null.
LanRegistrar lan_registrar_platform();

/// What the announcement keeps between calls (owned by the periodic loop).
struct LanState {
  std::unique_ptr<platform::Announcement> registration;
  /// The display name and port of the last attempt.
  std::optional<std::pair<std::string, uint16_t>> announced;
};

/// What one announcing pass reads.
struct LanInputs {
  /// The far listener's port; none while it is closed.
  std::function<std::optional<uint16_t>()> far_port;
  /// The display name (read only while the listener is open).
  std::function<std::string()> display_name;
  std::string computer_id;
  bool agent = false;
  LanRegistrar registrar;
};

/// Whether an engine announces itself: one started with --listen, or one of a studio
/// computer (not --agent); never one started with --local.
bool lan_announces(bool listen_given, bool agent, bool local_only);

/// Registers, re-registers or leaves the announcement: nothing while the listener is
/// closed or the name and port are those of the last attempt; otherwise the old one is
/// withdrawn and a new one registered. A refused attempt is retried only once the name or
/// the port changed.
void lan_announce(LanState& state, const LanInputs& inputs);

/// Withdraws the registration, if any.
void lan_withdraw(LanState& state);

}  // namespace tv
