// Requests to the engines of other paired computers, over the lines this engine keeps to
// them, and the origin of a pass of phone notices (this computer and the time of day).
//
// The lines themselves are started and kept by the peer-link code; here they are a
// registry of `ComputerLine` entries whose link is reached through `ComputerLink`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json.h"
#include "engine/link/caller.h"
#include "engine/link/lines.h"

namespace tv {

class Db;

/// The link to one other computer's engine over the peer line. Never starts that engine.
class ComputerLink {
 public:
  virtual ~ComputerLink() = default;
  /// Sends one request and waits for its answer: the answer value or the other engine's
  /// refusal object; absent when the link failed and no answer came at all.
  virtual std::optional<EngineReply> request(std::string_view op, const Json& args) = 0;
};

/// The link through a holder of the peer line (engine_link_request).
std::shared_ptr<ComputerLink> computer_link_of(std::shared_ptr<EngineLinkHolder> holder);

/// Signals on a line's control channel, read by the thread that keeps the line.
inline constexpr int kLineSignalLost = 0;     // the engine is gone or the link failed
inline constexpr int kLineSignalDropped = 1;  // the registry is being dropped

/// One kept line to another computer.
struct ComputerLine {
  explicit ComputerLine(std::shared_ptr<ComputerLink> l) : link(std::move(l)) {}

  std::shared_ptr<ComputerLink> link;
  /// When that computer last answered a request (ms since the Unix epoch); 0 until then.
  std::atomic<int64_t> answered_ms{0};
  /// Set by the keeping thread while the computer answers its pings.
  std::atomic<bool> up{false};

  /// Posts a signal on the control channel.
  void signal_post(int signal);
  /// Takes the oldest signal, waiting up to `wait`; absent when none came.
  std::optional<int> signal_take(std::chrono::milliseconds wait);

 private:
  std::mutex control_lock_;
  std::condition_variable control_ready_;
  std::deque<int> control_;
};

/// The registry of kept lines, by computer id.
class ComputerLines {
 public:
  explicit ComputerLines(std::shared_ptr<Db> db) : db_(std::move(db)) {}
  /// Posts kLineSignalDropped to every line so their keeping threads end.
  ~ComputerLines();
  ComputerLines(const ComputerLines&) = delete;
  ComputerLines& operator=(const ComputerLines&) = delete;

  Db& db() const { return *db_; }
  /// Adds or replaces the line of a computer.
  void put(const std::string& computer_id, std::shared_ptr<ComputerLine> line);
  /// Removes the line of a computer; true when there was one.
  bool remove(const std::string& computer_id);
  /// The line of a computer, or null.
  std::shared_ptr<ComputerLine> find(std::string_view computer_id) const;

 private:
  std::shared_ptr<Db> db_;
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<ComputerLine>, std::less<>> lines_;
};

/// Sends one request to another computer's engine. Gives its answer value, or a refused
/// outcome to pass on unchanged: that engine's own refusal, or `computer_away` when the
/// computer has no line, its line is down, its engine is gone or the link failed.
std::expected<Json, HostOutcome> engine_request_for_computer(ComputerLines& lines, std::string_view computer_id,
                                                             std::string_view op, const Json& args);

/// One pass of phone notices, as the duties or the engine host hand it over.
struct NoticeTask {
  std::shared_ptr<Db> db;
  SharedJson notices;  // the notices to consider, as the caller made them
  bool flag = false;   // passed on unchanged (the person is at this computer)
};

/// Where a pass of notices comes from, and when.
struct NoticeOrigin {
  std::string computer_id;  // empty when it cannot be read
  std::string site_base;
  int64_t now_ms = 0;
  int minute_of_day = 0;    // local time, 0 to 1439
};

/// The phone notice sender: the product site's base address, and the pass that sends due
/// notices to the paired phones through the site's push endpoint.
class NoticeSender {
 public:
  virtual ~NoticeSender() = default;
  virtual std::string site_base() = 0;
  virtual void push_due_notices(const NoticeTask& task, const NoticeOrigin& origin, bool flag) = 0;
};

/// Minutes since local midnight (0 to 1439) at that instant, by the local clock's offset.
int local_minute_of_day(int64_t at_ms);

/// Runs one pass of phone notices at `now_ms` with this computer's id and the local time
/// of day. The body of the notice thread; nothing is reported back.
void notice_origin_fill(const NoticeTask& task, NoticeSender& sender, int64_t now_ms);
/// Same, at the current time.
void notice_origin_fill(const NoticeTask& task, NoticeSender& sender);

}  // namespace tv
