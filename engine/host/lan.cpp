// The LAN announcement (see lan.h).
#include "engine/host/lan.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "engine/base/clock.h"
#include "engine/base/text.h"

namespace tv {

namespace {

std::string lan_replaced(std::string_view text, std::string_view these, char by) {
  std::string out(text);
  for (char& c : out)
    if (these.find(c) != std::string_view::npos) c = by;
  return out;
}

std::string env_trimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(text_trim(v)) : std::string();
}

}  // namespace

std::string lan_instance_label(std::string_view display_name) { return lan_replaced(display_name, ".", ' '); }

std::string lan_instance_name(std::string_view display_name) {
  return lan_instance_label(display_name) + "." + std::string(kLanServiceType) + ".local";
}

std::string lan_host_name(std::string_view host_name) { return lan_replaced(host_name, ". ", '-') + ".local"; }

std::string host_name_get() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"})
    if (auto v = env_trimmed(name); !v.empty()) return v;
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) == 0) {
    if (auto v = std::string(text_trim(buffer)); !v.empty()) return v;
  }
  return "computer";
}

platform::ServiceRecord lan_record(std::string_view display_name, std::string_view computer_id, uint16_t port,
                                   bool agent, std::string_view host_name, int64_t at_ms) {
  platform::ServiceRecord record;
  record.instance = lan_instance_label(display_name);
  record.type = std::string(kLanServiceType);
  record.host = lan_host_name(host_name);
  record.port = port;
  record.txt = {{"id", std::string(computer_id)},
                {"v", "1"},
                {"kind", agent ? "agent" : "studio"},
                {"at", std::to_string(at_ms < 0 ? 0 : at_ms)}};
  return record;
}

LanRegistrar lan_registrar_platform() {
  return [](const platform::ServiceRecord& record) -> std::unique_ptr<platform::Announcement> {
    auto made = platform::service_announce(record);
    return made ? std::move(*made) : nullptr;
  };
}

bool lan_announces(bool listen_given, bool agent, bool local_only) { return !local_only && (listen_given || !agent); }

void lan_announce(LanState& state, const LanInputs& inputs) {
  auto port = inputs.far_port ? inputs.far_port() : std::nullopt;
  if (!port) return;
  std::string name = inputs.display_name ? inputs.display_name() : std::string();
  if (state.announced && state.announced->first == name && state.announced->second == *port) return;
  lan_withdraw(state);
  if (inputs.registrar)
    state.registration =
        inputs.registrar(lan_record(name, inputs.computer_id, *port, inputs.agent, host_name_get(), now_ms()));
  state.announced = std::make_pair(name, *port);
}

void lan_withdraw(LanState& state) { state.registration.reset(); }

}  // namespace tv
