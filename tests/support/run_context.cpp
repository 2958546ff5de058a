// The engine context of run tests; see run_context.h.
#include "tests/support/run_context.h"

#include <chrono>
#include <filesystem>

#include "engine/run/registries.h"
#include "engine/run/prompt.h"

namespace tv::test {

std::optional<std::string> runs_context_open(EngineContext& ctx, const std::string& data, const std::string& project,
                                             size_t index, const std::string& program) {
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(project);
  auto opened = db_open(data + "/tollivane.db");
  if (!opened) return opened.error().display();
  ctx.data = data;
  ctx.db = *opened;
  LaunchSettings launch;
  launch.data = data;
  launch.programs[index] = program;
  launch.durations[0] = std::chrono::seconds(0);
  ctx.runs = run_registries_new(ctx.db, launch, [](int64_t) {});
  run_prompt_sender_install(ctx);
  return std::nullopt;
}

std::string prompt_stage_of(Db& db, const std::string& prompt_id) {
  auto c = db.lock();
  auto st = c->query("SELECT stage || '|' || note FROM prompts WHERE id=?1", prompt_id);
  return st && st->step().value_or(false) ? st->text(0) : std::string("none");
}

}  // namespace tv::test
