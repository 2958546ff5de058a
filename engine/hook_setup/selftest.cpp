// The hook self test.
#include "engine/hook_setup/selftest.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>

#include "engine/base/clock.h"
#include "engine/base/random.h"
#include "engine/hook_setup/ingest.h"
#include "engine/hook_setup/program_copy.h"
#include "engine/hook_setup/settings.h"
#include "engine/store/db.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace tv {

namespace {

// The command text of the first hook command that runs the hook program.
std::optional<std::string> command_under_test(const Json& object) {
  const Json& hooks = json_member(object, "hooks");
  if (!hooks.is_object()) return std::nullopt;
  for (const auto& [event, groups] : hooks.items()) {
    if (!groups.is_array()) continue;
    for (const Json& group : groups) {
      const Json& commands = json_member(group, "hooks");
      if (!commands.is_array()) continue;
      for (const Json& c : commands) {
        if (hook_program_command(c)) return json_text_member(c, "command").value_or("");
      }
    }
  }
  return std::nullopt;
}

// Whether a stored self-test event carries the nonce. Every self-test row is looked at, so
// that a busy hour of other events cannot hide the test's own.
bool nonce_arrived(Db& db, const std::string& nonce) {
  auto c = db.lock();
  // A failed read counts as not arrived.
  bool arrived = false;
  (void)c->each("SELECT body FROM hook_events WHERE event='SelfTest' ORDER BY id DESC", [&](const Stmt& row) {
    arrived = row.text(0).find(nonce) != std::string::npos;
    return !arrived;
  });
  return arrived;
}

}  // namespace

HookTestResult hooks_self_test(const std::string& settings_path, Db& db, const std::string& data_dir) {
  HookTestResult result;
  auto doc = agent_settings_read(settings_path);
  if (!doc) {
    result.error = doc.error().message();
    return result;
  }
  auto command = command_under_test(doc->object);
  if (!command) {
    result.error = "the hooks of the studio are not in the file";
    return result;
  }

  const std::string nonce = uuid_v4_text();
  Json input = Json::object();
  input["hook_event_name"] = "SelfTest";
  input["session_id"] = "";
  input["nonce"] = nonce;

  platform::SpawnRequest request;
  request.program = *command;
  request.argv = {*command, "SelfTest"};
  // The program finds its data folder by itself only when it runs from the data folder.
  if (fs::path(*command) != fs::path(hook_program_path(data_dir))) {
    request.argv.push_back("--data");
    request.argv.push_back(data_dir);
  }
  std::error_code ec;
  request.folder = fs::current_path(ec).string();
  for (const auto& [name, value] : platform::environment_pairs()) request.env.push_back(name + "=" + value);

  const auto start = std::chrono::steady_clock::now();
  auto spawned = platform::process_spawn(request);
  if (!spawned) {
    result.error = *command + ": " + spawned.error().text;
    return result;
  }
  result.started = true;
  platform::sigpipe_ignore();
  spawned->output.reset();
  spawned->error.reset();
  (void)spawned->input.write_all(json_dump(input));
  spawned->input.reset();

  auto ended = std::async(std::launch::async, [watch = std::move(spawned->watch)] { return watch.wait(); });
  if (ended.wait_until(start + std::chrono::milliseconds(kHookTestWaitMs)) == std::future_status::ready) {
    platform::ProcessExit exit = ended.get();
    if (exit.known) {
      result.exit_code = exit.code;
    } else {
      result.error = "the hook program did not leave within 3 seconds";
    }
  } else {
    (void)spawned->job.terminate();
    result.error = "the hook program did not leave within 3 seconds";
  }
  result.millis = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  (void)hook_events_ingest(data_dir, db, now_ms());
  result.arrived = nonce_arrived(db, nonce);
  if (!result.arrived && result.error.empty()) result.error = "the program ran and its event did not arrive";
  return result;
}

}  // namespace tv
