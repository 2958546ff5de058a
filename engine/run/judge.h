// The retry judge: a failed turn whose wording no pattern tells apart (run/retry.h) is put
// to a model, on a thread of its own, through the engine's installed RetryJudge. The
// verdict is kept under the failure's normalised words ("retry.verdict." settings), so the
// same failure in any later run is decided without asking again; then the run's pending
// retry is either released as passing trouble or dropped (`retry_not`, and `retry_gave_up`
// when the run had been retried already).
//
// The judge asks through a one-question ask (JudgeAsk): whoever installs the judge lends
// the ask that picks the program and puts the question; this module writes the question
// and reads the answer.
//
// Locks: the registries' judge lock is taken alone, only to copy the installed judge; the
// retry table's lock is taken once per answer, for the lookup and the change, and never
// held while the model is asked or the database is used.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tv {

struct EngineContext;
struct RunRegistries;

/// A model's verdict on whether a failure is worth another try.
struct RetryVerdict {
  std::string why;  // one short sentence
  bool retry = false;
  std::string by;   // who answered
};

/// Puts one failure to a model.
class RetryJudge {
 public:
  virtual ~RetryJudge() = default;
  /// The verdict on the failure of the program (`claude`, `codex`, `grok`), or why none
  /// came (no answer, no program, an answer that is not the expected JSON).
  virtual std::expected<RetryVerdict, std::string> retry_verdict_ask(std::string_view provider,
                                                                     std::string_view failure_text) = 0;
};

/// One question for a model: the system text, the question, and the JSON schema its
/// answer must follow where the answering program takes one (Codex does).
struct JudgeQuestion {
  std::string system;
  std::string question;
  std::string schema;
};

/// The answer text of a one-question ask and who gave it.
struct JudgeReply {
  std::string text;
  std::string by;
};

/// A one-question ask: the reply, or why none came.
using JudgeAsk = std::function<std::expected<JudgeReply, std::string>(const JudgeQuestion&)>;

/// The question on a failure of the program: the failure's first 2000 characters between
/// markers, with any marker-like "<<<" and ">>>" inside it broken up.
JudgeQuestion retry_verdict_question(std::string_view provider, std::string_view failure_text);
/// The verdict read from an answer: the JSON from its first "{" to its last "}", whose
/// `retry` must be a boolean; `why` is taken when it is a text. Why it cannot be read.
std::expected<RetryVerdict, std::string> retry_verdict_read(std::string_view answer, std::string_view by);
/// A judge that puts its questions through the ask.
std::shared_ptr<RetryJudge> retry_judge_over_ask(JudgeAsk ask);

/// Installs (or, with null, removes) the engine's judge.
void retry_judge_install(RunRegistries& runs, std::shared_ptr<RetryJudge> judge);
/// The installed judge, or null.
std::shared_ptr<RetryJudge> retry_judge_installed(RunRegistries& runs);

/// Starts the judge for the run's failure on the thread "retry-judge-<run id>"; nothing
/// when no judge is installed. A thread that cannot start releases the pending retry as
/// passing trouble, as a failed ask does.
void retry_judge_start(EngineContext& ctx, int64_t run_id, std::string_view provider, std::string_view failure_text);
/// The judge's work on the calling thread (the body of the thread above): asks, stores the
/// verdict and `retry_judged`, then releases or drops whatever retry the run holds now.
void retry_judge(EngineContext ctx, const std::shared_ptr<RetryJudge>& judge, int64_t run_id,
                 const std::string& provider, const std::string& failure_text);

}  // namespace tv
