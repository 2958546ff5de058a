// The caller's half of the host link: connecting, the hello, calls and pushed events.
#include "engine/link/caller.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <limits>
#include <system_error>
#include <thread>

#include "platform/thread_name.h"

namespace tv {

/// One request's one-shot channel: the reader puts the answer in, or closes it when the
/// link ends.
struct AnswerWaiter {
  std::mutex lock;
  std::condition_variable changed;
  std::optional<Json> answer;
  bool closed = false;
};

namespace {

constexpr auto kStartWait = std::chrono::seconds(15);
constexpr auto kRetryPause = std::chrono::milliseconds(60);

std::unexpected<Json> refusal(const Refused& r) { return std::unexpected(refused_to_json(r)); }

Result<uint32_t> u32_of(const Json& o, const char* key, uint32_t absent) {
  auto it = o.find(key);
  if (it == o.end()) return absent;
  if (it->is_number_unsigned() && it->get<uint64_t>() <= std::numeric_limits<uint32_t>::max())
    return uint32_t(it->get<uint64_t>());
  if (it->is_number_integer() && !it->is_number_unsigned() && it->get<int64_t>() >= 0 &&
      it->get<int64_t>() <= int64_t(std::numeric_limits<uint32_t>::max()))
    return uint32_t(it->get<int64_t>());
  return fail("`", key, "` is not an unsigned 32-bit number");
}

Result<std::optional<std::string>> optional_text_of(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail("`", key, "` is not a text");
  return std::optional<std::string>(it->get<std::string>());
}

void waiter_remove(EngineLink& link, uint64_t id) {
  std::lock_guard lk(link.waiters_lock);
  link.waiters.erase(id);
}

}  // namespace

// ---- hello ----

Json engine_hello_build(uint32_t protocol, uint32_t protocol_oldest) {
  Json o = Json::object();
  o["protocol"] = protocol;
  o["protocol_oldest"] = protocol_oldest;
  return o;
}

Result<HostHelloAnswer> host_hello_answer_read(std::string_view line) {
  auto parsed = json_parse_strict(line);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& o = *parsed;
  if (!o.is_object()) return fail("the line is not a JSON object");

  HostHelloAnswer a;
  if (auto it = o.find("hello"); it != o.end()) {
    if (!it->is_boolean()) return fail("`hello` is not a boolean");
    a.hello = it->get<bool>();
  }
  auto pid = u32_of(o, "pid", 0);
  auto protocol = u32_of(o, "protocol", 1);
  auto newest = u32_of(o, "protocol_newest", 1);
  auto oldest = u32_of(o, "protocol_oldest", 1);
  for (auto* r : {&pid, &protocol, &newest, &oldest})
    if (!*r) return std::unexpected(r->error());
  a.pid = *pid;
  a.protocol = *protocol;
  a.protocol_newest = *newest;
  a.protocol_oldest = *oldest;

  if (auto it = o.find("computer"); it != o.end() && !it->is_null()) {
    if (!it->is_object()) return fail("`computer` is not an object");
    auto id = it->find("id");
    auto name = it->find("name");
    if (id == it->end() || !id->is_string() || name == it->end() || !name->is_string())
      return fail("`computer` needs the texts `id` and `name`");
    a.computer = HostComputer{id->get<std::string>(), name->get<std::string>()};
  }
  if (auto it = o.find("can"); it != o.end()) {
    if (!it->is_array()) return fail("`can` is not a list");
    for (const Json& w : *it) {
      if (!w.is_string()) return fail("`can` holds something other than a text");
      a.can.push_back(w.get<std::string>());
    }
  }
  auto update = optional_text_of(o, "update");
  if (!update) return std::unexpected(update.error());
  a.update = *update;
  auto busy = optional_text_of(o, "busy");
  if (!busy) return std::unexpected(busy.error());
  a.busy = *busy;
  auto relay = optional_text_of(o, "relay");
  if (!relay) return std::unexpected(relay.error());
  a.relay = *relay;
  if (auto it = o.find("program"); it != o.end() && !it->is_null()) a.program = SharedJson(*it);
  return a;
}

// ---- holder ----

EngineLinkHolder::EngineLinkHolder(std::shared_ptr<EngineConnector> c, EventSink s)
    : connector(std::move(c)), sink(std::make_shared<const EventSink>(std::move(s))) {}

void EngineLinkHolder::expected_computer_set(std::optional<std::string> id) {
  std::lock_guard lk(expected_lock);
  expected_computer = std::move(id);
}

void EngineLinkHolder::on_lost_set(std::function<void()> action) {
  std::lock_guard lk(on_lost_lock);
  on_lost = action ? std::make_shared<const std::function<void()>>(std::move(action)) : nullptr;
}

void EngineLinkHolder::protocol_range_set(uint32_t newest, uint32_t oldest) {
  std::lock_guard lk(protocol_lock);
  protocol = newest;
  protocol_oldest = oldest;
}

// ---- connecting ----

EngineConnectResult engine_connect(EngineLinkHolder& holder) {
  uint32_t p, o;
  {
    std::lock_guard lk(holder.protocol_lock);
    p = holder.protocol;
    o = holder.protocol_oldest;
  }
  auto stream = holder.connector->connect(engine_hello_build(p, o));
  if (!stream) return EngineNotConnected{stream.error().display()};
  auto drop = [&] {
    if (stream->shutdown) stream->shutdown();
  };

  auto answer = host_hello_answer_read(stream->answer);
  if (!answer) {
    drop();
    return EngineNotConnected{"the engine's first line could not be read: " + answer.error().display()};
  }

  if (!answer->hello) {
    drop();
    if (answer->update) return Refused(refused::UpdateNeeded{*answer->update});
    // The engine runs but is full: starting another would not help.
    if (answer->busy) return Refused::engine_gone("it is busy (" + *answer->busy + ")");
    return EngineNotConnected{"the engine did not accept the secret"};
  }

  // An engine that names only `protocol` is taken at that value.
  uint32_t newest = std::max(answer->protocol, answer->protocol_newest);
  uint32_t common = std::min(newest, p);
  if (common < o || common < answer->protocol_oldest) {
    drop();
    return Refused(refused::UpdateNeeded{p < answer->protocol_oldest ? "caller" : "engine"});
  }
  {
    std::lock_guard lk(holder.expected_lock);
    if (holder.expected_computer && answer->computer && answer->computer->id != *holder.expected_computer) {
      drop();
      return Refused(refused::WrongComputer{*holder.expected_computer, answer->computer->id});
    }
  }

  auto link = std::make_shared<EngineLink>();
  link->answer = std::move(*answer);
  link->shutdown = stream->shutdown;
  link->writer = std::move(stream->write);
  std::shared_ptr<const std::function<void()>> on_lost;
  {
    std::lock_guard lk(holder.on_lost_lock);
    on_lost = holder.on_lost;
  }
  try {
    std::thread reader([read_line = std::move(stream->read_line), sink = holder.sink, link, on_lost]() mutable {
      platform::thread_name_set("engine-reader");
      engine_link_read_loop(std::move(read_line), std::move(sink), std::move(link), std::move(on_lost));
    });
    reader.detach();
  } catch (const std::system_error& e) {
    drop();
    return EngineNotConnected{e.code().message()};
  }
  return link;
}

std::expected<std::shared_ptr<EngineLink>, Refused> engine_link_get(EngineLinkHolder& holder, bool may_start) {
  return engine_link_get_within(holder, may_start, kStartWait);
}

std::expected<std::shared_ptr<EngineLink>, Refused> engine_link_get_within(EngineLinkHolder& holder,
                                                                           bool may_start,
                                                                           std::chrono::milliseconds start_wait) {
  // Held to the end, through a start and its wait, so that concurrent callers share one
  // attempt and one start.
  std::lock_guard slot(holder.slot_lock);
  if (holder.slot && holder.slot->alive.load()) return holder.slot;
  holder.slot.reset();

  using Out = std::expected<std::shared_ptr<EngineLink>, Refused>;
  // A link goes into the slot; a refusal ends the attempts; not connected gives its reason.
  auto settle = [&](EngineConnectResult&& r, std::string& reason) -> std::optional<Out> {
    if (auto* link = std::get_if<std::shared_ptr<EngineLink>>(&r)) {
      holder.slot = *link;
      return Out(*link);
    }
    if (auto* refused = std::get_if<Refused>(&r)) return Out(std::unexpected(std::move(*refused)));
    reason = std::get<EngineNotConnected>(r).reason;
    return std::nullopt;
  };

  std::string reason;
  if (auto out = settle(engine_connect(holder), reason)) return *out;
  if (!may_start) return std::unexpected(Refused::engine_gone("it is not running (" + reason + ")"));

  auto started = holder.connector->start();
  if (!started) return std::unexpected(Refused::engine_gone(started.error().display()));

  auto deadline = std::chrono::steady_clock::now() + start_wait;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(Refused::engine_gone("it was started and did not answer within 15 seconds"));
    if (auto out = settle(engine_connect(holder), reason)) return *out;
    std::this_thread::sleep_for(kRetryPause);
  }
}

// ---- calls ----

std::chrono::milliseconds engine_call_wait(std::string_view op) {
  if (op == "mail_gap_fill") return std::chrono::seconds(180);
  if (op == "tool_files_draft") return std::chrono::seconds(300);
  return std::chrono::seconds(90);
}

EngineReply engine_call(EngineLinkHolder& holder, EngineLink& link, std::string_view op, const Json& args) {
  return engine_call_within(holder, link, op, args, engine_call_wait(op));
}

EngineReply engine_call_within(EngineLinkHolder& holder, EngineLink& link, std::string_view op,
                               const Json& args, std::chrono::milliseconds wait) {
  uint64_t id = holder.next_request_id.fetch_add(1);
  auto waiter = std::make_shared<AnswerWaiter>();
  {
    std::lock_guard lk(link.waiters_lock);
    // The reader has ended: nothing would ever answer, so do not wait for the limit.
    if (link.waiters_closed) return refusal(Refused::engine_gone("no answer"));
    link.waiters[id] = waiter;
  }

  std::optional<std::string> for_computer;
  if (link.answer.computer) for_computer = link.answer.computer->id;
  std::string line = json_dump(engine_request_json(id, op, args, for_computer));
  line += '\n';

  Result<void> written;
  {
    std::lock_guard lk(link.write_lock);
    written = link.writer ? link.writer(line) : fail("the link has no writer");
  }
  if (!written) {
    link.alive.store(false);
    waiter_remove(link, id);
    return refusal(Refused::engine_gone(written.error().display()));
  }

  auto deadline = std::chrono::steady_clock::now() + wait;
  std::optional<Json> answer;
  {
    std::unique_lock lk(waiter->lock);
    waiter->changed.wait_until(lk, deadline, [&] { return waiter->answer.has_value() || waiter->closed; });
    answer = std::move(waiter->answer);
  }
  if (!answer) {
    waiter_remove(link, id);
    return refusal(Refused::engine_gone("no answer"));
  }
  if (!answer->is_object()) return Json(nullptr);
  if (auto it = answer->find("refused"); it != answer->end()) return std::unexpected(std::move(*it));
  if (auto it = answer->find("ok"); it != answer->end()) return std::move(*it);
  return Json(nullptr);
}

std::optional<EngineReply> engine_link_request(EngineLinkHolder& holder, std::string_view op, const Json& args) {
  auto link = engine_link_get(holder, false);
  if (link) return engine_call(holder, **link, op, args);
  RefusedKind k = link.error().kind();
  if (k == RefusedKind::wrong_computer || k == RefusedKind::update_needed)
    return EngineReply(std::unexpected(refused_to_json(link.error())));
  return std::nullopt;
}

EngineReply engine_ask(EngineLinkHolder& holder, std::string_view op, const Json& args) {
  auto link = engine_link_get(holder, true);
  if (!link) return refusal(link.error());
  return engine_call(holder, **link, op, args);
}

void engine_link_close(EngineLinkHolder& holder) {
  std::shared_ptr<EngineLink> link;
  {
    std::lock_guard lk(holder.slot_lock);
    link = std::move(holder.slot);
  }
  if (!link) return;
  link->alive.store(false);
  if (link->shutdown) link->shutdown();
}

// ---- the reader ----

void engine_link_read_loop(std::function<Result<std::optional<std::string>>()> read_line,
                           std::shared_ptr<const EventSink> sink, std::shared_ptr<EngineLink> link,
                           std::shared_ptr<const std::function<void()>> on_lost) {
  for (;;) {
    auto line = read_line();
    if (!line || !*line) break;
    LinkLine l = link_line_read(**line);
    if (l.kind == LinkLine::Kind::push) {
      if (sink && *sink) {
        // A sink that throws must not end the link; the event is lost, the link goes on.
        try {
          (*sink)(l.push, l.object.get());
        } catch (...) {
        }
      }
    } else if (l.kind == LinkLine::Kind::answer) {
      std::shared_ptr<AnswerWaiter> waiter;
      {
        std::lock_guard lk(link->waiters_lock);
        auto it = link->waiters.find(l.id);
        if (it != link->waiters.end()) {
          waiter = std::move(it->second);
          link->waiters.erase(it);
        }
      }
      // A waiter whose wait ran out is gone; its late answer is dropped.
      if (waiter) {
        std::lock_guard lk(waiter->lock);
        waiter->answer = l.object.get();
        waiter->changed.notify_all();
      }
    }
  }

  link->alive.store(false);
  std::map<uint64_t, std::shared_ptr<AnswerWaiter>> left;
  {
    std::lock_guard lk(link->waiters_lock);
    link->waiters_closed = true;
    left.swap(link->waiters);
  }
  for (auto& [id, waiter] : left) {
    std::lock_guard lk(waiter->lock);
    waiter->closed = true;
    waiter->changed.notify_all();
  }
  if (on_lost && *on_lost) {
    try {
      (*on_lost)();
    } catch (...) {
    }
  }
}

}  // namespace tv
