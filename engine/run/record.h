// The figures a run's status shows beside its live state: how busy the run's programs are
// (a processor sampler per job), the weight figures its driver keeps (context and cost),
// and the view of a pending automatic retry (with the retry cap the owner set).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json.h"

namespace tv {

class Db;
namespace platform {
class Job;
}

// ---- Processor use ----

/// The processor sampler of one job: the last reading and the value it gave. A new sampler
/// counts from the moment it is made, as if the job's processor time were 0 then; the
/// program's start calls job_cpu_start to count from the job's real figure.
struct JobCpu {
  std::mutex lock;
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();  // guarded by lock
  std::chrono::nanoseconds cpu{0};                                              // guarded by lock
  bool has_value = false;                                                       // guarded by lock
  float value = 0;  // percent of one processor; guarded by lock
};

/// Sets the sampler's reading to now and the job's processor time now (no value yet).
void job_cpu_start(JobCpu& cpu, const platform::Job& job);
/// The job's processor use in percent of one processor (two busy processors read 200)
/// since the previous reading; read again at most once a second, in between the earlier
/// value is repeated. Absent until a second has passed since the start.
std::optional<float> job_cpu_percent(const platform::Job& job, JobCpu& cpu);
/// The number of processes in the job; 0 for an empty job.
int64_t job_process_count(const platform::Job& job);
/// The same with the instant and the job's processor time given (the time is only asked
/// for when a new reading is due).
std::optional<float> job_cpu_percent_at(JobCpu& cpu, std::chrono::steady_clock::time_point now,
                                        const std::function<std::chrono::nanoseconds()>& cpu_time);
/// A processor value as the status writes it: a number with the float's shortest digits
/// (12.3, not 12.300000190734863), or null when absent or not finite.
Json cpu_json(std::optional<float> cpu);

// ---- Weight ----

/// The context and cost figures a driver keeps for its run; each absent until known.
struct Weight {
  std::optional<int64_t> context_tokens;
  std::optional<int64_t> context_window;
  std::optional<double> cost_total;  // US dollars, as the program last reported
  std::optional<double> cost_last;   // growth of cost_total at the last turn end, never negative
  std::optional<int64_t> calls_last;
};

/// {context_tokens, context_window, cost_total, cost_last, calls_last}; absent values and
/// costs that are not finite are null.
Json weight_json(const Weight& weight);

// ---- Retries ----

/// Why a failed turn is retried; kept as one byte.
enum class RetryKind : uint8_t { limit = 0, transient = 1, final = 2, unknown = 3 };

/// "limit", "transient", "final" or "unknown".
std::string_view retry_kind_text(RetryKind kind);

/// What the status shows of a pending retry.
struct RetryView {
  std::string tool;
  RetryKind kind = RetryKind::unknown;
  std::string rule;
  std::string text;  // one line, at most 400 characters
  int64_t at = 0;    // Unix seconds of the next try
  uint32_t tries = 0;
  uint32_t cap = 0;
  uint32_t total = 0;
  uint32_t total_cap = 0;
  bool judging = false;
};

/// {tool, kind, rule, text, at, tries, cap, total, total_cap, judging}
Json retry_view_json(const RetryView& view);

/// The most tries of one retry: the setting `retry.cap` as an unsigned number; absent,
/// unreadable or not a number gives 10, 0 gives 1, more than 50 gives 50.
uint32_t retry_cap(Db& db);

/// The text on one line: every run of white space made one space, cut to its first 400
/// characters. Ill-formed UTF-8 counts as one U+FFFD per bad byte.
std::string retry_text_words(std::string_view text);

}  // namespace tv
