// Announcing a service on the local network by DNS service discovery over multicast DNS.
// The Linux form registers it with the Avahi daemon.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/error.h"

namespace tv::platform {

struct ServiceRecord {
  /// The instance's own label ("Office PC"); the type and domain follow it on the wire.
  std::string instance;
  /// The service type ("_example._tcp"), in the domain "local".
  std::string type;
  /// The target host ("office-pc.local").
  std::string host;
  uint16_t port = 0;
  /// The TXT properties, in order.
  std::vector<std::pair<std::string, std::string>> txt;
};

/// An announced instance; withdrawn when dropped.
class Announcement {
 public:
  virtual ~Announcement() = default;
};

/// Registers the instance on every interface; the error says why the platform refused.
Result<std::unique_ptr<Announcement>> service_announce(const ServiceRecord& record);

}  // namespace tv::platform
