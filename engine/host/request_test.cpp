#include "engine/host/request.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/api/operations.h"
#include "engine/core/context.h"
#include "engine/host/far.h"
#include "engine/store/db.h"
#include "tests/support/studio_link.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;

// A far computer's engine that answers every request with what it was asked.
class EchoLink : public ComputerLink {
 public:
  std::optional<EngineReply> request(std::string_view op, const Json& args) override {
    return EngineReply(Json{{"far_op", std::string(op)}, {"far_args", args}});
  }
};

PeerKey key_of(uint8_t byte) {
  PeerKey k{};
  k.fill(byte);
  return k;
}

const RequestCaller kLocal{};
const RequestCaller kComputer{key_of(0xab), false};
const RequestCaller kPhoneCaller{key_of(0xcd), true};

class HostRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = std::make_shared<EngineContext>();
    ctx->computer_id = "here";
    ctx->lines = std::make_shared<ComputerLines>(nullptr);
    auto line = std::make_shared<ComputerLine>(std::make_shared<EchoLink>());
    line->up = true;
    ctx->lines->put("far", line);
  }

  Json outcome_json(const RequestCaller& caller, const Json& request) {
    HostOutcome out = host_request_outcome(ctx, caller, request);
    if (out.is_refused()) return Json{{"refused", out.refusal()}};
    return Json{{"ok", json_parse_strict(out.answer_text()).value()}};
  }

  static Json bad(const std::string& reason) { return {{"refused", {{"code", "bad_request"}, {"reason", reason}}}}; }
  static Json unbuilt(const std::string& op) {
    return {{"refused", {{"code", "not_yet_built"}, {"what", "request '" + op + "'"}}}};
  }
  static Json wrong(const std::string& asked) {
    return {{"refused", {{"code", "wrong_computer"}, {"asked", asked}, {"this", "here"}}}};
  }

  std::shared_ptr<EngineContext> ctx;
};

TEST_F(HostRequest, RoutingAndRefusalsByCaller) {
  struct Case {
    const char* name;
    RequestCaller caller;
    Json request;
    Json expected;
  };
  const Json ask_far_ping = {{"id", 1}, {"op", "ask"}, {"args", {{"op", "ping"}, {"computer", "far"}, {"args", {{"x", 1}}}}}};
  const std::vector<Case> cases = {
      {"for another computer, unknown op", kLocal, {{"id", 1}, {"op", "frobnicate"}, {"for", "other"}}, wrong("other")},
      {"for the empty text", kLocal, {{"id", 1}, {"op", "ping"}, {"for", ""}}, wrong("")},
      {"for this computer counts as absent", kLocal, {{"id", 1}, {"op", "ping"}, {"for", "here"}}, unbuilt("ping")},
      {"for that is not a text is ignored", kLocal, {{"id", 1}, {"op", "ping"}, {"for", 5}}, unbuilt("ping")},
      {"missing op runs as the empty name", kLocal, {{"id", 1}}, unbuilt("")},
      {"op not a text runs as the empty name", kLocal, {{"id", 1}, {"op", 3}}, unbuilt("")},
      {"unknown op", kLocal, {{"id", 1}, {"op", "frobnicate"}}, unbuilt("frobnicate")},
      {"ask naming this computer runs here", kLocal,
       {{"id", 1}, {"op", "ask"}, {"args", {{"op", "ping"}, {"computer", "here"}}}}, unbuilt("ping")},
      {"ask with an empty computer runs here", kLocal,
       {{"id", 1}, {"op", "ask"}, {"args", {{"op", "ping"}, {"computer", ""}}}}, unbuilt("ping")},
      {"ask whose envelope is not an object", kLocal, {{"id", 1}, {"op", "ask"}, {"args", 7}}, unbuilt("")},
      {"local ask for another computer", kLocal, ask_far_ping,
       {{"ok", {{"far_op", "ping"}, {"far_args", {{"x", 1}}}}}}},
      {"phone ask for another computer", kPhoneCaller, ask_far_ping,
       {{"ok", {{"far_op", "ping"}, {"far_args", {{"x", 1}}}}}}},
      {"paired computer ask for another computer", kComputer, ask_far_ping, wrong("far")},
      {"phone ask with an inner op it may not ask", kPhoneCaller,
       {{"id", 1}, {"op", "ask"}, {"args", {{"op", "pair_open"}, {"computer", "far"}}}},
       bad("`pair_open` is not asked from a phone: it is done in the studio itself")},
      {"phone asks pair_open", kPhoneCaller, {{"id", 1}, {"op", "pair_open"}},
       bad("`pair_open` is not asked from a phone: it is done in the studio itself")},
      {"phone check comes before the for-less routing", kPhoneCaller, {{"id", 1}, {"op", "Ping"}},
       bad("`Ping` is not asked from a phone: it is done in the studio itself")},
      {"for comes before the phone check", kPhoneCaller, {{"id", 1}, {"op", "pair_open"}, {"for", "x"}}, wrong("x")},
      {"paired computer asks shutdown", kComputer, {{"id", 1}, {"op", "shutdown"}},
       bad("`shutdown` is asked on the computer itself, not from another")},
      {"paired computer asks paired_forget", kComputer, {{"id", 1}, {"op", "paired_forget"}},
       bad("`paired_forget` is asked on the computer itself, not from another")},
      {"local studio asks shutdown: run control", kLocal, {{"id", 1}, {"op", "shutdown"}}, unbuilt("shutdown")},
      {"installer from the local studio", kLocal, {{"id", 1}, {"op", "studio_install_page"}, {"args", Json::object()}},
       bad("only the paired studio may control a Windows agent's installer")},
      {"push_register from the local studio", kLocal, {{"id", 1}, {"op", "push_register"}},
       bad("`push_register` is asked by a paired phone")},
      {"push_register from a paired computer", kComputer, {{"id", 1}, {"op", "push_register"}},
       bad("`push_register` is asked by a paired phone")},
      {"chat_phone from the local studio", kLocal, {{"id", 1}, {"op", "chat_phone"}},
       bad("`chat_phone` is asked by a paired phone")},
      {"chat_phone from a paired computer", kComputer, {{"id", 1}, {"op", "chat_phone"}},
       bad("`chat_phone` is asked by a paired phone")},
      {"phone asks a listed op", kPhoneCaller, {{"id", 1}, {"op", "stop_now"}}, unbuilt("stop_now")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_json(c.caller, c.request), c.expected) << c.name;
  }
}

TEST_F(HostRequest, AskForAnotherComputerWithoutLinesIsWrongComputer) {
  ctx->lines = nullptr;
  Json req = {{"id", 1}, {"op", "ask"}, {"args", {{"op", "ping"}, {"computer", "far"}}}};
  EXPECT_EQ(outcome_json(kLocal, req), wrong("far"));
}

TEST_F(HostRequest, InstallerRequestsFromThePairedStudioOfAnAgent) {
  ctx->agent = true;
  EXPECT_EQ(outcome_json(kComputer, {{"id", 1}, {"op", "studio_install_page"}, {"args", Json::array()}}),
            bad("an installer request is an object"));
  EXPECT_EQ(outcome_json(kComputer, {{"id", 1}, {"op", "studio_install_page"}, {"args", {{"_studio_key", "x"}}}}),
            unbuilt("studio_install_page"));
  ctx->restarting->store(true);
  EXPECT_EQ(outcome_json(kComputer, {{"id", 1}, {"op", "studio_install_run"}, {"args", Json::object()}}),
            bad("the agent is restarting; the installation waits"));
}

// Each operation of the not-yet-built list, asked by a caller allowed to ask it, is refused
// `not_yet_built` naming it, on an engine with a database as on one without.
TEST_F(HostRequest, EveryNotYetBuiltOperationIsRefusedAsNotYetBuilt) {
  ctx->agent = true;
  for (bool with_db : {false, true}) {
    test::TempDir dir;
    if (with_db) {
      auto db = db_open(dir.file("tollivane.db"));
      ASSERT_TRUE(db) << db.error().display();
      ctx->db = *db;
    }
    for (const Operation& op : operations_not_yet_built()) {
      const RequestCaller& caller = op.callers == Callers::phone             ? kPhoneCaller
                                    : callers_have(op.callers, Callers::installer) ? kComputer
                                                                                   : kLocal;
      const std::string name(op.name);
      EXPECT_EQ(outcome_json(caller, {{"id", 1}, {"op", name}, {"args", Json::object()}}), unbuilt(name))
          << name << (with_db ? " with a database" : "");
    }
  }
}

// The gate without an engine context serves nothing and reads nothing of it, for a run
// operation, a gated one and a command alike.
TEST_F(HostRequest, GateWithoutAContextIsNotYetBuilt) {
  for (std::string op : {"ping", "start", "update_finish", "projects", "frobnicate"}) {
    HostOutcome out = host_request_gate(nullptr, op, Json::object());
    ASSERT_TRUE(out.is_refused()) << op;
    EXPECT_EQ((Json{{"refused", out.refusal()}}), unbuilt(op)) << op;
  }
}

TEST_F(HostRequest, GateRefusesSessionOperationsWhileAnInstallerRuns) {
  ctx->installer_running->store(true);
  EXPECT_EQ(outcome_json(kLocal, {{"id", 1}, {"op", "prompt"}}),
            bad("a studio installer is running on this computer; the session waits"));
  EXPECT_EQ(outcome_json(kLocal, {{"id", 1}, {"op", "update_begin"}}),
            bad("a studio installer is running; the agent update waits"));
  EXPECT_EQ(outcome_json(kLocal, {{"id", 1}, {"op", "update_finish"}}),
            bad("a studio installer is running; the agent update waits"));
  // Not gated: served as usual.
  EXPECT_EQ(outcome_json(kLocal, {{"id", 1}, {"op", "stop_now"}}), unbuilt("stop_now"));
}

TEST_F(HostRequest, GateRefusesSessionOperationsWhileRestarting) {
  const Json gone = {{"refused",
                      {{"code", "engine_gone"},
                       {"reason", "this computer's engine is starting again as its newer build; send it again in a moment"}}}};
  ctx->restarting->store(true);
  EXPECT_EQ(outcome_json(kLocal, {{"id", 1}, {"op", "start"}}), gone);
  EXPECT_EQ(outcome_json(kLocal, {{"id", 1}, {"op", "update_begin"}}), unbuilt("update_begin"));
  ctx->restarting->store(false);
  ctx->restart_at_ms->store(12345);
  EXPECT_EQ(outcome_json(kLocal, {{"id", 1}, {"op", "session_move"}}), gone);
  EXPECT_EQ(outcome_json(kLocal, {{"id", 1}, {"op", "view"}}), unbuilt("view"));
}

TEST_F(HostRequest, InstallRunWaitsForARunningSessionOperation) {
  ctx->agent = true;
  std::shared_lock running_start(request_gate_lock());  // a `start` being handled
  std::atomic<bool> done{false};
  std::thread install([&] {
    (void)host_request_outcome(ctx, kComputer, {{"id", 1}, {"op", "studio_install_run"}, {"args", Json::object()}});
    done = true;
  });
  EXPECT_TRUE(test::wait_until([] { return request_gate_lock().waiting() == 1; }));
  EXPECT_FALSE(done.load());
  running_start.unlock();
  install.join();
  EXPECT_TRUE(done.load());
}

// While an installation holds the gate, a session operation waits for it; stop_now is not
// gated and is answered at once.
TEST_F(HostRequest, PromptWaitsWhileAnInstallationHoldsTheGateButStopNowRuns) {
  std::unique_lock installing(request_gate_lock());
  std::atomic<bool> prompt_done{false};
  std::thread prompt([&] {
    (void)host_request_outcome(ctx, kLocal, {{"id", 1}, {"op", "prompt"}, {"args", Json::object()}});
    prompt_done = true;
  });
  EXPECT_EQ(outcome_json(kLocal, {{"id", 2}, {"op", "stop_now"}, {"args", Json::object()}}), unbuilt("stop_now"));
  EXPECT_TRUE(test::wait_until([] { return request_gate_lock().waiting() == 1; }));
  EXPECT_FALSE(prompt_done.load());
  installing.unlock();
  prompt.join();
  EXPECT_TRUE(prompt_done.load());
}

}  // namespace
}  // namespace tv
