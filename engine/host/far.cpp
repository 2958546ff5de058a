// Requests to other computers' engines and the origin of phone notice passes.
#include "engine/host/far.h"

#include <time.h>

#include <nlohmann/json.hpp>

#include "engine/base/clock.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"

namespace tv {

void ComputerLine::signal_post(int signal) {
  std::lock_guard lock(control_lock_);
  control_.push_back(signal);
  control_ready_.notify_one();
}

std::optional<int> ComputerLine::signal_take(std::chrono::milliseconds wait) {
  std::unique_lock lock(control_lock_);
  if (!control_ready_.wait_for(lock, wait, [&] { return !control_.empty(); })) return std::nullopt;
  int s = control_.front();
  control_.pop_front();
  return s;
}

ComputerLines::~ComputerLines() {
  for (auto& [id, line] : lines_) line->signal_post(kLineSignalDropped);
}

void ComputerLines::put(const std::string& computer_id, std::shared_ptr<ComputerLine> line) {
  std::lock_guard lock(lock_);
  lines_[computer_id] = std::move(line);
}

bool ComputerLines::remove(const std::string& computer_id) {
  std::lock_guard lock(lock_);
  return lines_.erase(computer_id) > 0;
}

std::shared_ptr<ComputerLine> ComputerLines::find(std::string_view computer_id) const {
  std::lock_guard lock(lock_);
  auto it = lines_.find(computer_id);
  return it == lines_.end() ? nullptr : it->second;
}

namespace {

class HolderLink final : public ComputerLink {
 public:
  explicit HolderLink(std::shared_ptr<EngineLinkHolder> holder) : holder_(std::move(holder)) {}
  std::optional<EngineReply> request(std::string_view op, const Json& args) override {
    return engine_link_request(*holder_, op, args);
  }

 private:
  std::shared_ptr<EngineLinkHolder> holder_;
};

// The computer's own name as the table of known computers keeps it; "" when unknown.
std::string computer_name_of(Db& db, std::string_view computer_id) {
  auto name = db.lock()->one("SELECT name FROM computers WHERE id=?1", first_text, computer_id);
  return name && *name ? std::move(**name) : std::string();
}

std::unexpected<HostOutcome> computer_away(ComputerLines& lines, std::string_view computer_id) {
  refused::ComputerAway away{std::string(computer_id), computer_name_of(lines.db(), computer_id)};
  return std::unexpected(outcome_refused(away));
}

}  // namespace

std::shared_ptr<ComputerLink> computer_link_of(std::shared_ptr<EngineLinkHolder> holder) {
  return std::make_shared<HolderLink>(std::move(holder));
}

std::expected<Json, HostOutcome> engine_request_for_computer(ComputerLines& lines, std::string_view computer_id,
                                                             std::string_view op, const Json& args) {
  // The registry is locked only for the look-up: requests run at the same time.
  auto line = lines.find(computer_id);
  if (!line || !line->link || !line->up.load()) return computer_away(lines, computer_id);

  std::optional<EngineReply> reply = line->link->request(op, args);
  if (!reply) {
    line->signal_post(kLineSignalLost);
    return computer_away(lines, computer_id);
  }
  if (reply->has_value()) {
    line->answered_ms.store(now_ms());
    return std::move(**reply);
  }
  const Json& refusal = reply->error();
  if (refusal.is_object()) {
    auto code = refusal.find("code");
    if (code != refusal.end() && code->is_string() && code->get_ref<const std::string&>() == "engine_gone") {
      line->signal_post(kLineSignalLost);
      return computer_away(lines, computer_id);
    }
  }
  return std::unexpected(HostOutcome::refused(refusal));
}

int local_minute_of_day(int64_t at_ms) {
  int64_t secs = at_ms / 1000 - (at_ms % 1000 < 0 ? 1 : 0);
  time_t t = static_cast<time_t>(secs);
  struct tm local {};
  if (!localtime_r(&t, &local)) return 0;
  return local.tm_hour * 60 + local.tm_min;
}

void notice_origin_fill(const NoticeTask& task, NoticeSender& sender, int64_t now) {
  NoticeOrigin origin;
  if (task.db) {
    if (auto id = device_id_get(*task.db)) origin.computer_id = *id;
  }
  origin.site_base = sender.site_base();
  origin.now_ms = now;
  origin.minute_of_day = local_minute_of_day(now);
  sender.push_due_notices(task, origin, task.flag);
}

void notice_origin_fill(const NoticeTask& task, NoticeSender& sender) { notice_origin_fill(task, sender, now_ms()); }

}  // namespace tv
