// The processor sampler, weight and retry view of a run's status; see run_record.h.
#include "engine/run/record.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/run/signin.h"
#include "engine/store/settings.h"
#include "platform/process.h"

namespace tv {

// ---- Processor use ----

void job_cpu_start(JobCpu& cpu, const platform::Job& job) {
  const auto used = job.cpu_time();
  std::lock_guard g(cpu.lock);
  cpu.at = std::chrono::steady_clock::now();
  cpu.cpu = used < std::chrono::nanoseconds(0) ? std::chrono::nanoseconds(0) : used;
  cpu.has_value = false;
  cpu.value = 0;
}

std::optional<float> job_cpu_percent_at(JobCpu& cpu, std::chrono::steady_clock::time_point now,
                                        const std::function<std::chrono::nanoseconds()>& cpu_time) {
  using namespace std::chrono;
  std::lock_guard g(cpu.lock);
  // A clock that went back, or a reading less than a second old, repeats the last value.
  if (now < cpu.at || now - cpu.at < seconds(1)) {
    if (cpu.has_value) return cpu.value;
    return std::nullopt;
  }
  nanoseconds total = cpu_time ? cpu_time() : nanoseconds(0);
  if (total < nanoseconds(0)) total = nanoseconds(0);
  // A process of the job that ended takes its processor time with it: never below 0.
  const nanoseconds used = total > cpu.cpu ? total - cpu.cpu : nanoseconds(0);
  const float passed = duration<float>(now - cpu.at).count();
  const float value = duration<float>(used).count() / passed * 100.0f;
  cpu.at = now;
  cpu.cpu = total;
  cpu.has_value = true;
  cpu.value = value;
  return value;
}

int64_t job_process_count(const platform::Job& job) {
  return job.valid() ? static_cast<int64_t>(job.processes().size()) : 0;
}

std::optional<float> job_cpu_percent(const platform::Job& job, JobCpu& cpu) {
  return job_cpu_percent_at(cpu, std::chrono::steady_clock::now(), [&job] { return job.cpu_time(); });
}

Json cpu_json(std::optional<float> cpu) {
  if (!cpu || !std::isfinite(*cpu)) return nullptr;
  // The float's shortest decimal form, read back as a double, so the number written is
  // the one the float stands for and not its binary widening.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *cpu);
  if (ec != std::errc()) return static_cast<double>(*cpu);
  return std::strtod(std::string(buf, end).c_str(), nullptr);
}

// ---- Weight ----

Json weight_json(const Weight& w) {
  auto count = [](const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); };
  auto money = [](const std::optional<double>& v) { return v && std::isfinite(*v) ? Json(*v) : Json(nullptr); };
  Json o = Json::object();
  o["context_tokens"] = count(w.context_tokens);
  o["context_window"] = count(w.context_window);
  o["cost_total"] = money(w.cost_total);
  o["cost_last"] = money(w.cost_last);
  o["calls_last"] = count(w.calls_last);
  return o;
}

// ---- Retries ----

std::string_view retry_kind_text(RetryKind kind) {
  switch (kind) {
    case RetryKind::limit: return "limit";
    case RetryKind::transient: return "transient";
    case RetryKind::final: return "final";
    case RetryKind::unknown: break;
  }
  return "unknown";
}

Json retry_view_json(const RetryView& v) {
  Json o = Json::object();
  o["tool"] = v.tool;
  o["kind"] = retry_kind_text(v.kind);
  o["rule"] = v.rule;
  o["text"] = v.text;
  o["at"] = v.at;
  o["tries"] = v.tries;
  o["cap"] = v.cap;
  o["total"] = v.total;
  o["total_cap"] = v.total_cap;
  o["judging"] = v.judging;
  return o;
}

uint32_t retry_cap(Db& db) {
  constexpr uint32_t kDefault = 10, kMost = 50;
  auto value = settings_get(db, "retry.cap");
  if (!value || !*value) return kDefault;
  std::string_view text = text_trim(**value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefault;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefault;
    // Any number past the most counts as the most.
    if (n <= kMost) n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n == 0) return 1;
  return n > kMost ? kMost : static_cast<uint32_t>(n);
}

std::string retry_text_words(std::string_view text) { return text_squeeze(text, 400); }

}  // namespace tv
