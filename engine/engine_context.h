// The engine host's shared state, handed to every request thread and background thread of
// an engine process. It holds only what the host's parts read so far; each area adds its
// field here when it needs one.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/event_sink.h"

namespace tv {

class Db;
class HostConnection;
class ComputerLines;

struct EngineContext {
  /// The database; every operation locks it only for its own statements.
  std::shared_ptr<Db> db;
  /// This computer's id.
  std::string computer_id;

  /// The open host connections (each knows the paired key it came from, if any).
  std::mutex connections_lock;
  std::vector<std::shared_ptr<HostConnection>> connections;

  /// The lines to other computers' engines; null when this process keeps none.
  std::shared_ptr<ComputerLines> computer_lines;

  /// Where the engine's events go (to the studio connections).
  EventSink events;
};

}  // namespace tv
