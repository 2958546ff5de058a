// The caller's half of the host link: a studio, an agent window or a paired computer keeps
// one EngineLinkHolder per engine it talks to. Through it the caller connects (and, when
// allowed, starts the engine and waits for it), sends the hello, calls operations with a
// time limit each, and receives the events the engine pushes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/json.h"
#include "engine/core/event_sink.h"
#include "engine/link/lines.h"

namespace tv {

/// An open connection to an engine, as a connector hands it back once the hello is sent.
struct EngineStream {
  /// The engine's first line, without its line end.
  std::string answer;
  /// Writes all bytes and flushes; the error names why it could not.
  std::function<Result<void>(std::string_view bytes)> write;
  /// Reads up to and including the next "\n"; absent at the end of the stream (a last
  /// line without "\n" is given as it is).
  std::function<Result<std::optional<std::string>>()> read_line;
  /// Shuts the connection down in both directions (from any thread).
  std::function<void()> shutdown;
};

/// How a holder reaches its engine: the local engine through engine.json, or another
/// computer's engine through the peer line.
class EngineConnector {
 public:
  virtual ~EngineConnector() = default;
  /// Sends the hello (a connector may add fields to its own copy) and gives the stream
  /// with the engine's first line, or the error text.
  virtual Result<EngineStream> connect(const Json& hello) = 0;
  /// Starts the engine; the error's text says why it could not.
  virtual Result<void> start() = 0;
};

/// The computer an engine announces.
struct HostComputer {
  std::string id;
  std::string name;
  bool operator==(const HostComputer&) const = default;
};

/// The engine's first line on a link.
struct HostHelloAnswer {
  bool hello = false;
  uint32_t pid = 0;
  uint32_t protocol = 1;
  uint32_t protocol_newest = 1;
  uint32_t protocol_oldest = 1;
  std::optional<HostComputer> computer;
  std::vector<std::string> can;
  std::optional<std::string> update;  // "caller" or "engine" on a refused hello
  std::optional<std::string> busy;    // why a refused hello finds the engine full
  SharedJson program;                 // the build record; null when absent
  std::optional<std::string> relay;
};

/// Reads the engine's first line. Absent keys take their defaults, null counts as absent
/// for `computer`, `update`, `busy`, `program` and `relay`, other keys are ignored. The error
/// names what is wrong (not JSON, not an object, a key of the wrong type, text after the
/// object).
Result<HostHelloAnswer> host_hello_answer_read(std::string_view line);

/// The hello's start: {"protocol":protocol,"protocol_oldest":protocol_oldest}.
Json engine_hello_build(uint32_t protocol, uint32_t protocol_oldest);

/// One waiting request's one-shot channel (defined in caller.cpp).
struct AnswerWaiter;

/// A live connection to an engine. Shared: the holder's slot, the callers and the link's
/// "engine-reader" thread each keep a share.
struct EngineLink {
  HostHelloAnswer answer;
  std::function<void()> shutdown;

  std::mutex write_lock;
  std::function<Result<void>(std::string_view bytes)> writer;

  std::mutex waiters_lock;
  std::map<uint64_t, std::shared_ptr<AnswerWaiter>> waiters;
  /// Set under waiters_lock when the reader has ended: no answer can come any more.
  bool waiters_closed = false;

  /// Set when the link is made; cleared when its reader ends or a write fails.
  std::atomic<bool> alive{true};
};

/// The caller's state for one engine. Each lock guards the field after it.
struct EngineLinkHolder {
  EngineLinkHolder(std::shared_ptr<EngineConnector> connector, EventSink sink);

  const std::shared_ptr<EngineConnector> connector;
  const std::shared_ptr<const EventSink> sink;

  std::mutex slot_lock;
  std::shared_ptr<EngineLink> slot;

  /// Request ids run 1, 2, 3 ... for the life of the holder, across reconnections.
  std::atomic<uint64_t> next_request_id{1};

  std::mutex expected_lock;
  std::optional<std::string> expected_computer;

  std::mutex on_lost_lock;
  std::shared_ptr<const std::function<void()>> on_lost;

  std::mutex protocol_lock;
  uint32_t protocol = 1;
  uint32_t protocol_oldest = 1;

  /// The computer id the engine must announce (absent: any).
  void expected_computer_set(std::optional<std::string> id);
  /// The action run when a link's reader ends (empty function: none).
  void on_lost_set(std::function<void()> action);
  /// The newest and the oldest protocol this caller speaks.
  void protocol_range_set(uint32_t newest, uint32_t oldest);
};

/// Not connected, with the reason.
struct EngineNotConnected {
  std::string reason;
};
using EngineConnectResult = std::variant<std::shared_ptr<EngineLink>, EngineNotConnected, Refused>;

/// The answer value, or the refusal as its JSON object.
using EngineReply = std::expected<Json, Json>;

/// The holder's live link, connecting (and with `may_start`, starting the engine and
/// waiting up to 15 seconds for it). Concurrent callers on one holder share one attempt.
std::expected<std::shared_ptr<EngineLink>, Refused> engine_link_get(EngineLinkHolder& holder, bool may_start);
/// Same, with the wait after a start given (15 seconds in engine_link_get).
std::expected<std::shared_ptr<EngineLink>, Refused> engine_link_get_within(EngineLinkHolder& holder,
                                                                           bool may_start,
                                                                           std::chrono::milliseconds start_wait);
/// One connection attempt: sends the hello, judges the first line, starts the reader.
EngineConnectResult engine_connect(EngineLinkHolder& holder);

/// How long a call of the operation waits for its answer.
std::chrono::milliseconds engine_call_wait(std::string_view op);
/// Sends one request and waits for its answer (engine_call_wait of the op). Every failure,
/// the link's own included, comes back as a refusal object.
EngineReply engine_call(EngineLinkHolder& holder, EngineLink& link, std::string_view op, const Json& args);
/// Same, with the wait given.
EngineReply engine_call_within(EngineLinkHolder& holder, EngineLink& link, std::string_view op,
                               const Json& args, std::chrono::milliseconds wait);

/// A call without starting the engine: absent when the engine cannot be reached now;
/// `wrong_computer` and `update_needed` come back as refusals.
std::optional<EngineReply> engine_link_request(EngineLinkHolder& holder, std::string_view op, const Json& args);
/// The studio's call: starts the engine when needed; never fails, every failure to reach
/// the engine is a refusal object.
EngineReply engine_ask(EngineLinkHolder& holder, std::string_view op, const Json& args);

/// Takes the cached link out of the holder, marks it dead and shuts its connection, so no
/// call uses it any more; nothing when there is none.
void engine_link_close(EngineLinkHolder& holder);

/// The body of a link's "engine-reader" thread: hands pushes to the sink and answers to
/// their waiters until the stream ends, then marks the link dead, fails every waiter at
/// once and runs the on-lost action.
void engine_link_read_loop(std::function<Result<std::optional<std::string>>()> read_line,
                           std::shared_ptr<const EventSink> sink, std::shared_ptr<EngineLink> link,
                           std::shared_ptr<const std::function<void()>> on_lost);

}  // namespace tv
