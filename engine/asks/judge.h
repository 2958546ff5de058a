// The retry judge's one-question ask: the failure goes to the agent program this computer
// has chosen for background asks, with the models of the task "retry". The ask gives the
// answer text and the model that gave it, or the sentence why none came.
#pragma once

#include <memory>
#include <string>

#include "engine/run/judge.h"

namespace tv {

class Db;

/// The ask the retry judge puts its questions through. Codex gets the answer's schema; the
/// other programs are told the shape in the question's system text alone.
JudgeAsk retry_judge_ask(std::shared_ptr<Db> db, std::string data_folder);

}  // namespace tv
