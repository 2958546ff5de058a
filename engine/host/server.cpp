// The engine's local listener: accept loop, hello, roles, protocol agreement and the
// reading of request lines.
#include "engine/host/server.h"

#include <sodium.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/base/clock.h"
#include "engine/base/text.h"
#include "engine/run/start.h"
#include "engine/core/context.h"
#include "engine/host/request.h"
#include "engine/host/trace.h"
#include "engine/link/lines.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"

namespace tv {

namespace {

using namespace std::chrono_literals;

constexpr size_t kReadChunk = 8192;
constexpr int kAcceptPollMs = 500;
// The refusal past a cap is one short line: it waits no longer than this to go out.
constexpr int kBusySendMs = 100;

// Reads lines from a socket through a buffer of 8192 bytes.
class LineReader {
 public:
  enum class Got { line, end, error, too_long };
  using Clock = std::chrono::steady_clock;

  explicit LineReader(platform::OwnedSocket socket) : socket_(std::move(socket)) {}
  platform::SocketHandle handle() const { return socket_.get(); }
  void close() { socket_ = platform::OwnedSocket(); }

  // The bytes up to and including the next "\n" go into `line`. At the end of the stream
  // or on an error, `line` holds what was read before it. With a deadline the whole line
  // must have come by then: a caller that sends a byte now and then is still cut off.
  Got read_line(std::string& line, size_t limit, std::optional<Clock::time_point> deadline = std::nullopt) {
    line.clear();
    for (;;) {
      auto nl = buffered_.find('\n', used_);
      size_t take = nl == std::string::npos ? buffered_.size() - used_ : nl + 1 - used_;
      line.append(buffered_, used_, take);
      used_ += take;
      if (used_ == buffered_.size()) {
        buffered_.clear();
        used_ = 0;
      }
      // The line end itself does not count against the limit.
      if (line.size() - (nl == std::string::npos ? 0 : 1) > limit) {
        long_line_ended_ = nl != std::string::npos;
        return Got::too_long;
      }
      if (nl != std::string::npos) return Got::line;
      if (auto got = fill(deadline); got != Got::line) return got;
    }
  }

  // Drops the rest of a line that was too long, up to and including its "\n".
  Got skip_line() {
    if (long_line_ended_) return Got::line;
    for (;;) {
      auto nl = buffered_.find('\n', used_);
      if (nl != std::string::npos) {
        used_ = nl + 1;
        return Got::line;
      }
      buffered_.clear();
      used_ = 0;
      if (auto got = fill(std::nullopt); got != Got::line) return got;
    }
  }

 private:
  // One read into the empty buffer: `line` when bytes came.
  Got fill(std::optional<Clock::time_point> deadline) {
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Got::error;
      (void)platform::socket_receive_timeout(socket_.get(), static_cast<int>(left));
    }
    char chunk[kReadChunk];
    auto n = platform::socket_read(socket_.get(), chunk, sizeof chunk);
    if (!n) return Got::error;
    if (*n == 0) return Got::end;
    buffered_.assign(chunk, *n);
    used_ = 0;
    return Got::line;
  }

  platform::OwnedSocket socket_;
  std::string buffered_;
  size_t used_ = 0;
  bool long_line_ended_ = false;  // the last line past the limit came with its "\n"
};

ThreadStarter starter_of(const HostLinkSetup& setup) {
  return setup.thread_start ? setup.thread_start : ThreadStarter(thread_start_detached);
}

// Equal in length and, compared in constant time, in every byte.
bool token_matches(std::string_view given, std::string_view token) {
  if (given.size() != token.size() || token.empty()) return false;
  return sodium_memcmp(given.data(), token.data(), token.size()) == 0;
}

// A protocol field: a non-negative integer (held at the largest 32-bit value), else 1.
uint32_t protocol_read(const Json& hello, const char* key) {
  auto it = hello.find(key);
  if (it == hello.end() || !it->is_number_integer()) return 1;
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(v);
  }
  int64_t v = it->get<int64_t>();
  if (v < 0) return 1;
  return v > int64_t{std::numeric_limits<uint32_t>::max()} ? std::numeric_limits<uint32_t>::max()
                                                           : static_cast<uint32_t>(v);
}

std::string text_field(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json this_computer(EngineContext& ctx, const HostLinkSetup& setup) {
  std::string id = setup.computer_id;
  std::string name = "computer";
  if (ctx.db) {
    if (id.empty()) {
      if (auto got = device_id_get(*ctx.db)) id = *got;
    }
    name = device_name_get(*ctx.db);
  }
  return computer_json(id, name);
}

Json hello_accepted(EngineContext& ctx, const HostLinkSetup& setup, uint32_t common) {
  Json a = Json::object();
  a["hello"] = true;
  a["pid"] = static_cast<uint32_t>(::getpid());
  a["protocol"] = common;
  a["protocol_newest"] = setup.protocol_newest;
  a["protocol_oldest"] = setup.protocol_oldest;
  a["computer"] = this_computer(ctx, setup);
  a["can"] = host_can_list(setup.agent);
  a["program"] = build_info_json();
  // Only an agent computer's engine is reached through the relay.
  if (setup.agent && setup.relay)
    a["relay"] = *setup.relay;
  else
    a["relay"] = nullptr;
  return a;
}

Json hello_refused(EngineContext& ctx, const HostLinkSetup& setup, std::string_view update) {
  Json a = Json::object();
  a["hello"] = false;
  a["update"] = update;
  a["pid"] = static_cast<uint32_t>(::getpid());
  a["protocol_newest"] = setup.protocol_newest;
  a["protocol_oldest"] = setup.protocol_oldest;
  a["computer"] = this_computer(ctx, setup);
  return a;
}

// The refusal of a request for which no thread could be started: the caller still gets an
// answer instead of waiting for one that never comes.
// Refuses a request as a bad request with the reason, under the request's own id.
void request_refused(HostConn& conn, const Json& request, const std::string& reason) {
  Json id = nullptr;
  if (auto it = request.find("id"); it != request.end()) id = *it;
  (void)conn_send_line(conn, engine_answer_refused_line(id, refused_to_json(Refused::bad_request(reason))));
}

void request_unstarted(HostConn& conn, const Json& request, const Error& why) {
  request_refused(conn, request, "the engine could not start a thread for this request: " + why.display());
}

// Requests of one connection that may wait for their run's earlier ones; past it a request
// is refused at once, so a caller that floods one run cannot fill the engine's memory.
constexpr size_t kLaneWaitingLimit = 256;

// The run a request concerns: its argument `run` (also inside an `ask` envelope); 0 for none.
int64_t request_run_of(const Json& request) {
  const Json* args = nullptr;
  if (auto a = request.find("args"); a != request.end()) args = &*a;
  if (auto o = request.find("op"); o != request.end() && *o == "ask" && args && args->is_object()) {
    auto inner = args->find("args");
    args = inner != args->end() ? &*inner : nullptr;
  }
  if (!args || !args->is_object()) return 0;
  return run_id_arg(*args);
}

// The requests of one connection that concern one run, handled one after another in the
// order they were read, on a thread that lives while the lane has work. Requests that name
// no run each get a thread of their own.
class RequestLanes {
 public:
  RequestLanes(std::shared_ptr<EngineContext> ctx, ThreadStarter start, std::shared_ptr<HostConn> conn)
      : ctx_(std::move(ctx)), start_(std::move(start)), conn_(std::move(conn)) {}

  void take(Json request) {
    auto box = std::make_shared<Json>(std::move(request));
    const int64_t run = request_run_of(*box);
    if (run == 0) {
      auto started = start_("host-request", [ctx = ctx_, conn = conn_, box] { host_request_handle(ctx, conn, *box); });
      if (!started) request_unstarted(*conn_, *box, started.error());
      return;
    }
    bool full = false;
    {
      std::lock_guard g(state_->lock);
      full = state_->waiting >= kLaneWaitingLimit;
      if (!full) {
        auto [lane, fresh] = state_->lanes.try_emplace(run);
        lane->second.push_back(box);
        ++state_->waiting;
        if (!fresh) return;  // the lane's thread takes it in its turn
      }
    }
    if (full) {
      request_refused(*conn_, *box, "too many requests of this connection wait for their run");
      return;
    }
    auto started = start_("host-request", [ctx = ctx_, conn = conn_, state = state_, run] {
      for (;;) {
        std::shared_ptr<Json> next;
        {
          std::lock_guard g(state->lock);
          auto lane = state->lanes.find(run);
          if (lane->second.empty()) {
            state->lanes.erase(lane);
            return;
          }
          next = std::move(lane->second.front());
          lane->second.pop_front();
          --state->waiting;
        }
        host_request_handle(ctx, conn, *next);
      }
    });
    if (started) return;
    std::deque<std::shared_ptr<Json>> orphans;
    {
      std::lock_guard g(state_->lock);
      orphans = std::move(state_->lanes[run]);
      state_->lanes.erase(run);
      state_->waiting -= orphans.size();
    }
    for (const auto& r : orphans) request_unstarted(*conn_, *r, started.error());
  }

 private:
  struct State {
    std::mutex lock;
    std::map<int64_t, std::deque<std::shared_ptr<Json>>> lanes;  // guarded by lock
    size_t waiting = 0;  // requests in all lanes; guarded by lock
  };
  std::shared_ptr<EngineContext> ctx_;
  ThreadStarter start_;
  std::shared_ptr<HostConn> conn_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Steps 9 to 16 of a studio's connection: protocol agreement, the hello answer,
// registration, and the request loop.
void studio_serve(const std::shared_ptr<EngineContext>& ctx, const HostLinkSetup& setup, const Json& hello,
                  const std::shared_ptr<HostConn>& conn, LineReader& reader) {
  uint32_t caller_newest = protocol_read(hello, "protocol");
  uint32_t caller_oldest = protocol_read(hello, "protocol_oldest");
  uint32_t engine_newest = setup.protocol_newest;
  uint32_t engine_oldest = setup.protocol_oldest;
  uint32_t common = std::min(caller_newest, engine_newest);

  if (common < engine_oldest || common < caller_oldest) {
    std::string update = engine_newest < caller_oldest ? "engine" : "caller";
    if (ctx->db) {
      Json body = Json::object();
      body["update"] = update;
      body["caller"] = Json::array({caller_oldest, caller_newest});
      body["engine"] = Json::array({engine_oldest, engine_newest});
      app_event_add(*ctx->db, "protocol", body);
    }
    (void)conn_send_line(*conn, json_dump(hello_refused(*ctx, setup, update)));
    return;
  }
  if (!conn_send_line(*conn, json_dump(hello_accepted(*ctx, setup, common)))) return;

  ctx->connections->add(conn);
  const bool trace = host_trace_on();
  const uint64_t number = conn->number();
  host_trace_write(trace, setup.data, number, "came");

  RequestLanes lanes(ctx, starter_of(setup), conn);
  std::string line;
  for (;;) {
    auto got = reader.read_line(line, kRequestLineLimit);
    if (got == LineReader::Got::too_long) {
      // Refused and passed over; the line is never held whole in memory.
      line.clear();
      line.shrink_to_fit();
      host_trace_write(trace, setup.data, number, "asked (a line past the limit)");
      (void)conn_send_line(*conn, engine_answer_bad_line(kRequestTooLong));
      if (reader.skip_line() != LineReader::Got::line) break;
      continue;
    }
    if (got == LineReader::Got::error || !utf8_valid(line)) {
      host_trace_write(trace, setup.data, number, "ended with an error");
      break;
    }
    if (got == LineReader::Got::end && line.empty()) break;
    line_end_drop(line);
    if (!text_trim(line).empty()) {
      // The masked text costs a second reading of the line: only made for a trace.
      if (trace) host_trace_write(trace, setup.data, number, host_trace_asked(line));
      auto read = request_line_read(std::move(line));
      if (read.request)
        lanes.take(std::move(*read.request));
      else
        (void)conn_send_line(*conn, read.refusal);
    }
    if (got == LineReader::Got::end) break;
  }
  reader.close();
  host_trace_write(trace, setup.data, number, "left");
  ctx->connections->remove(number);
}

// Tells a connection past the cap so and closes it, on the accept thread: the line fits
// the fresh socket's buffer, so the write does not wait. What the caller already sent is
// read first, so the close is an orderly end the caller can read the line before, not a
// reset.
void busy_refuse(platform::OwnedSocket socket) {
  (void)platform::socket_send_timeout(socket.get(), kBusySendMs);
  (void)platform::socket_send_all(socket.get(), kBusyLine);
  (void)platform::socket_receive_timeout(socket.get(), 1);
  char sink[4096];
  for (int i = 0; i < 4; ++i) {
    auto n = platform::socket_read(socket.get(), sink, sizeof sink);
    if (!n || *n < sizeof sink) break;
  }
}

}  // namespace

HelloWaitList::HelloWaitList(size_t most) : most_(most) {}

void HelloWaitList::add(uint64_t number, platform::SocketHandle socket) {
  std::lock_guard g(lock_);
  // Kept in the order the connections were accepted (their numbers), whichever of their
  // threads came here first.
  auto at = std::find_if(waiting_.begin(), waiting_.end(), [number](const auto& w) { return w.first > number; });
  waiting_.emplace(at, number, socket);
  while (waiting_.size() > most_) {
    // Shut down under the lock: its owner leaves the list, under the same lock, before
    // it closes the socket, so the handle still names that connection here.
    platform::socket_shutdown(waiting_.front().second);
    waiting_.pop_front();
  }
}

void HelloWaitList::remove(uint64_t number) {
  std::lock_guard g(lock_);
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->first == number) {
      waiting_.erase(it);
      return;
    }
  }
}

size_t HelloWaitList::size() {
  std::lock_guard g(lock_);
  return waiting_.size();
}

HelloWaitList::Entry::Entry(HelloWaitList* list, uint64_t number, platform::SocketHandle socket)
    : list_(list), number_(number) {
  if (list_) list_->add(number, socket);
}

void HelloWaitList::Entry::leave() {
  if (list_) list_->remove(number_);
  list_ = nullptr;
}

Json host_can_list(bool agent) {
  Json can = Json::array({"sessions", "project_memory_v1", "run", "awake", "vault", "console", "notices", "api"});
  can.push_back(agent ? "duties" : "lines");
  return can;
}

Json computer_json(std::string_view id, std::string_view name) {
  Json c = Json::object();
  c["id"] = id;
  c["name"] = name;
  return c;
}

Json request_unknown_refusal(std::string_view op) {
  return refused_to_json(Refused::not_yet_built("request '" + std::string(op) + "'"));
}

void hook_events_take(const HostLinkSetup& setup, HostConnList& connections) {
  if (!setup.hook_ingest) return;
  int64_t kept = setup.hook_ingest();
  if (kept <= 0) return;
  if (setup.run_changed) setup.run_changed(0);
  Json push = Json::object();
  push["push"] = "hooks";
  push["run"] = 0;
  lines_push_all(connections, json_dump(push));
}

void host_connection_serve(std::shared_ptr<EngineContext> ctx, std::shared_ptr<const HostLinkSetup> setup,
                           platform::OwnedSocket socket, uint64_t number) {
  try {
    (void)platform::socket_no_delay(socket.get());
    auto read_handle = platform::socket_duplicate(socket.get());
    if (!read_handle) return;
    LineReader reader(std::move(*read_handle));
    // Until its hello is read the connection counts among the waiting ones; past their
    // cap the oldest of them is closed.
    HelloWaitList::Entry waiting(setup->hello_waits.get(), number, reader.handle());

    // The hello: whatever came before the line end, the end of the stream, an error or
    // the time limit for the whole line. Nobody has shown the token yet, so its size is
    // capped.
    std::string line;
    auto hello_deadline = LineReader::Clock::now() + std::chrono::milliseconds(kHelloWaitMs);
    if (reader.read_line(line, kHelloLimit, hello_deadline) == LineReader::Got::too_long) return;
    waiting.leave();
    Json hello = Json::object();
    if (utf8_valid(line)) {
      line_end_drop(line);
      if (auto parsed = json_parse_strict(line); parsed && parsed->is_object()) hello = std::move(*parsed);
    }
    if (!token_matches(text_field(hello, "token"), setup->token)) return;
    (void)platform::socket_receive_timeout(reader.handle(), 0);

    std::string role = text_field(hello, "role");
    if (role == "hook") {
      if (ctx->connections) hook_events_take(*setup, *ctx->connections);
      (void)platform::socket_send_all(socket.get(), "{\"ok\":true}\n");
      return;
    }
    if (role == "helper") {
      HelperAnswer answer{false, "The studio cannot carry out helper commands in this engine."};
      answer = helper_verb_serve(hello, *ctx, setup->helpers);
      (void)platform::socket_send_all(socket.get(), json_dump(helper_answer_json(answer)) + "\n");
      return;
    }

    // A studio stays: past the cap of linked ones it is told so and closed.
    ConnectionTally::Slot linked;
    if (setup->tally) {
      linked = setup->tally->live_take();
      if (!linked) {
        (void)platform::socket_send_timeout(socket.get(), kBusySendMs);
        (void)platform::socket_send_all(socket.get(), kBusyLine);
        return;
      }
    }
    (void)platform::socket_send_timeout(socket.get(), kStudioSendLimitMs);
    platform::OwnedSocket shutdown_handle;
    if (auto dup = platform::socket_duplicate(socket.get())) shutdown_handle = std::move(*dup);
    auto conn = host_say_start(number, socket_line_writer(std::move(socket)), std::move(shutdown_handle),
                               std::nullopt, false, setup->thread_start);
    studio_serve(ctx, *setup, hello, conn, reader);
  } catch (const std::exception&) {
    // Nothing may cross the thread's edge; the connection simply ends.
  }
}

Result<void> host_listener_start(std::shared_ptr<EngineContext> ctx, platform::OwnedSocket listener,
                                 HostLinkSetup setup, AcceptStop stop) {
  if (!ctx) return fail("the host link needs the engine context");
  if (!ctx->connections) ctx->connections = std::make_shared<HostConnList>();
  if (!setup.hello_waits) setup.hello_waits = std::make_shared<HelloWaitList>();
  if (!setup.tally) setup.tally = std::make_shared<ConnectionTally>();
  auto shared_setup = std::make_shared<const HostLinkSetup>(std::move(setup));
  auto listen = std::make_shared<platform::OwnedSocket>(std::move(listener));

  auto loop = [ctx, shared_setup, listen, stop] {
    ThreadStarter start_conn = starter_of(*shared_setup);
    uint64_t next = 1;
    while (!(stop && stop->stop.load())) {
      auto accepted = platform::socket_accept_wait(listen->get(), kAcceptPollMs);
      if (!accepted) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      if (!*accepted) continue;
      auto slot = shared_setup->tally->serve_take();
      if (!slot) {
        busy_refuse(std::move(**accepted));
        continue;
      }
      uint64_t number = next++;
      auto socket = std::make_shared<platform::OwnedSocket>(std::move(**accepted));
      auto place = std::make_shared<ConnectionTally::Slot>(std::move(slot));
      // When the thread cannot start, the body is dropped and with it the socket and the
      // place; otherwise both go when the connection's thread has served it.
      (void)start_conn("host-conn-" + std::to_string(number), [ctx, shared_setup, socket, number, place]() mutable {
        host_connection_serve(ctx, shared_setup, std::move(*socket), number);
        place.reset();
      });
    }
  };
  // The accept thread is not one the tests fail on purpose: always a real thread. The
  // listening socket closes as the loop ends, before the control hears of the end.
  return thread_start_detached("host-accept", [loop = std::move(loop), listen, stop]() mutable {
    struct EndMark {
      AcceptStop stop;
      ~EndMark() {
        if (stop) stop->ended_set();
      }
    } mark{stop};
    loop();
    *listen = platform::OwnedSocket();
  });
}

bool AcceptControl::stop_and_wait(std::chrono::milliseconds limit) {
  stop.store(true);
  std::unique_lock g(lock_);
  return changed_.wait_for(g, limit, [&] { return ended_; });
}

void AcceptControl::ended_set() {
  std::lock_guard g(lock_);
  ended_ = true;
  changed_.notify_all();
}

}  // namespace tv
