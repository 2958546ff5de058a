// One record per operation of the host link: its name, the handler that serves it, who may
// ask it and how the request gate treats it. Each area exports its records as a span; the
// dispatcher merges every area's span once into one table, which refuses a name that two
// records carry. The host's caller checks and the request gate read the same record.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/json.h"
#include "engine/link/lines.h"

namespace tv {

struct EngineContext;
struct ApiOutcome;

/// A command of the command API: the context and the request's arguments.
using ApiHandler = ApiOutcome (*)(const EngineContext& ctx, const Json& args);

/// Answered with a value, or refused.
using RunControlOutcome = std::expected<Json, Refused>;
/// A run-control operation: it works on the shared context of the live runs and is given
/// the name, since one handler serves the whole run-control table.
using RunHandler = RunControlOutcome (*)(const std::shared_ptr<EngineContext>& ctx, std::string_view op,
                                         const Json& args);

/// Who may ask an operation; a set of these bits.
enum class Callers : uint8_t {
  /// The studio on this computer, or a paired computer.
  studio = 1 << 0,
  /// A paired phone.
  phone = 1 << 1,
  /// Only the paired studio, to a Windows agent's installer.
  installer = 1 << 2,
  /// Only on this computer itself, never over a paired connection.
  here = 1 << 3,
};

constexpr Callers operator|(Callers a, Callers b) {
  return static_cast<Callers>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
/// Whether the set holds every bit of `who`.
constexpr bool callers_have(Callers set, Callers who) {
  return (static_cast<uint8_t>(set) & static_cast<uint8_t>(who)) == static_cast<uint8_t>(who);
}

inline constexpr Callers kStudio = Callers::studio;
inline constexpr Callers kStudioPhone = Callers::studio | Callers::phone;

/// How the request gate treats an operation while an installation or update is under way.
enum class GateMode : uint8_t {
  /// Takes no part in the gate.
  none,
  /// Starts or steers a run: holds the gate shared, is refused while a studio installer
  /// runs and while the engine restarts into a newer build.
  session,
  /// Begins an agent update: holds the gate shared, is refused while an installer runs.
  update_begin,
  /// Puts an agent update in place: holds the gate exclusively, is refused while an
  /// installer runs.
  update_finish,
  /// Runs a studio installer: holds the gate exclusively, is refused while the engine
  /// restarts.
  install_run,
};

/// One operation. A record with neither handler is served by the host itself before the
/// gate, or is not built yet (then it is in `operations_not_yet_built`).
struct Operation {
  std::string_view name;
  ApiHandler handler = nullptr;
  RunHandler run = nullptr;
  Callers callers = kStudio;
  GateMode gate = GateMode::none;
};

/// The operations that the studio, the page or a phone may name but that this engine does
/// not build yet: they are refused `not_yet_built`. The one list of them.
std::span<const Operation> operations_not_yet_built();

/// The operations the host serves itself before the gate, since they need the caller's
/// own key.
std::span<const Operation> operations_host_served();

/// The merged operations of every area, looked up by exact name.
class OperationTable {
 public:
  /// Merges the tables in order; refused with a sentence naming the operation when two
  /// records carry the same name.
  static Result<OperationTable> merge(std::span<const std::span<const Operation>> tables);

  /// The record of the name (exact, case-sensitive), or null.
  const Operation* find(std::string_view name) const;
  /// Every record, in merge order.
  std::span<const Operation* const> records() const { return records_; }

 private:
  std::unordered_map<std::string_view, const Operation*> by_name_;
  std::vector<const Operation*> records_;
};

}  // namespace tv
