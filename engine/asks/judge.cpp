#include "engine/asks/judge.h"

#include <optional>
#include <utility>

#include "engine/asks/asker.h"
#include "engine/asks/choice.h"

namespace tv {

JudgeAsk retry_judge_ask(std::shared_ptr<Db> db, std::string data_folder) {
  return [db = std::move(db), data_folder = std::move(data_folder)](
             const JudgeQuestion& question) -> std::expected<JudgeReply, std::string> {
    if (!db) return std::unexpected(std::string("no database to choose the answering program"));
    auto asker = agent_choose_for_task(*db, data_folder, "", 0, "retry");
    if (!asker) return std::unexpected(choice_problem_text(asker.error()));
    std::optional<std::string> schema;
    if (asker->choice.kind == "codex") schema = question.schema;
    auto answer = agent_ask_recorded(*asker, question.system, question.question, schema);
    if (!answer) return std::unexpected(choice_problem_text(answer.error()));
    return JudgeReply{std::move(answer->first), asker->label + (answer->second.empty() ? "" : " · " + answer->second)};
  };
}

}  // namespace tv
