// The studio's command table and its small commands.
#include "src/studio/commands.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "engine/base/text.h"
#include "engine/link/lines.h"
#include "src/studio/ask.h"
#include "src/studio/state.h"
#include "src/studio/window.h"

namespace tv {

namespace {

// Names by length, as the table is read: 4 to 15 characters.
constexpr std::array<std::string_view, 12> kStudioCommands = {
    "quit",         "probe",        "open_link",     "reveal_file",    "pick_folder",     "codex_login",
    "hide_window",  "attach_bytes", "probe_report",  "account_login",  "open_in_editor",  "open_named_file",
};

// The call's arguments; null when they are not JSON.
Json command_args(const std::string& text) {
  auto parsed = json_parse(text);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

std::string command_text(std::string_view words) { return json_dump(Json(std::string(words))); }

std::string argument_failure(std::string_view command, std::string_view key, std::string_view expected) {
  return command_text("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                      "`: expected " + std::string(expected));
}

// Runs the command's work as a task on the pool; a full pool refuses the call.
void command_task(StudioApp& app, platform::CommandCall& call, std::function<void(platform::CommandCall&)> work) {
  auto shared = std::make_shared<platform::CommandCall>(std::move(call));
  bool queued = app.pool().submit([shared, work = std::move(work)] { work(*shared); });
  if (!queued) shared->reply->refuse(command_text("the studio is too busy to take the call now"));
}

void quit_command(StudioApp& app, platform::CommandCall& call) {
  Json args = command_args(call.args_json);
  bool stop = false;
  if (args.is_object()) {
    auto it = args.find("stop");
    if (it != args.end() && !it->is_null()) {
      if (!it->is_boolean()) {
        call.reply->refuse(argument_failure("quit", "stop", "a boolean"));
        return;
      }
      stop = it->get<bool>();
    }
  }
  command_task(app, call, [&app, stop](platform::CommandCall& c) {
    studio_quit(app, stop);
    c.reply->answer("null");
  });
}

// Writes the text over the file in place (created when missing); the system's words and
// code on failure. A write that stops part-way leaves the file shortened.
std::optional<std::string> report_file_write(const std::string& path, const std::string& text) {
  auto failure = [](int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failure(errno);
  for (size_t at = 0; at < text.size();) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int code = n < 0 ? errno : EIO;
      ::close(fd);
      return failure(code);
    }
    at += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return failure(errno);
  return std::nullopt;
}

// `probe_report`: the page's last report, kept in probe.json of the data folder for
// whoever runs the probe mode; the studio never reads it.
void probe_report_command(StudioApp& app, platform::CommandCall& call) {
  Json args = command_args(call.args_json);
  auto it = args.is_object() ? args.find("text") : args.end();
  if (!args.is_object() || it == args.end() || !it->is_string()) {
    call.reply->refuse(argument_failure("probe_report", "text", "a string"));
    return;
  }
  std::string text = it->get<std::string>();
  command_task(app, call, [&app, text = std::move(text)](platform::CommandCall& c) {
    auto engine = app.engine();
    if (!engine || !engine->context || engine->context->data.empty()) {
      c.reply->refuse(command_text("the studio's data folder is not known yet"));
      return;
    }
    // Two reports at once are written one after the other, never mixed.
    std::lock_guard g(app.probe_report_lock);
    if (auto failed = report_file_write(engine->context->data + "/probe.json", text))
      c.reply->refuse(command_text(*failed));
    else
      c.reply->answer("null");
  });
}

}  // namespace

std::optional<std::string> probe_value() {
  for (const char* name : {"TOLLIVANE_SPIN", "TOLLIVANE_PROBE", "TOLLIVANE_SHOW"}) {
    const char* v = std::getenv(name);
    if (v && utf8_valid(v)) return std::string(v);
  }
  return std::nullopt;
}

bool invoke_dispatch(StudioApp& app, platform::CommandCall& call) {
  const std::string& name = call.name;
  if (name.size() < 4 || name.size() > 15) return false;
  bool known = false;
  for (std::string_view c : kStudioCommands)
    if (c.size() == name.size() && c == name) known = true;
  if (!known) return false;

  if (name == "probe") {
    auto v = probe_value();
    call.reply->answer(v ? json_dump(Json(*v)) : "null");
  } else if (name == "hide_window") {
    window_visible_set(app, false);
    if (auto* shell = app.shell()) shell->window_hide("main");
    call.reply->answer("null");
  } else if (name == "quit") {
    quit_command(app, call);
  } else if (name == "probe_report") {
    probe_report_command(app, call);
  } else {
    // Files, links, editors, sign-in consoles and attachments are answered here once
    // those commands are part of the studio.
    call.reply->refuse(json_dump(refused_to_json(Refused(refused::NotYetBuilt{name}))));
  }
  return true;
}

void studio_command(StudioApp& app, platform::CommandCall call) {
  if (call.name == "ask") {
    auto engine = app.engine();
    if (!engine) {
      call.reply->refuse(command_text("the studio is still starting"));
      return;
    }
    command_task(app, call, [engine](platform::CommandCall& c) {
      AskOutcome out = ask_payload_route(*engine, command_args(c.args_json));
      if (out.answered)
        c.reply->answer(std::move(out.json));
      else
        c.reply->refuse(std::move(out.json));
    });
    return;
  }
  if (!invoke_dispatch(app, call)) call.reply->refuse(command_text("command " + call.name + " not found"));
}

void studio_quit(StudioApp& app, bool stop) {
  if (auto engine = app.engine()) {
    (void)engine_link_request(*engine->holder, stop ? "shutdown" : "leave", Json::object());
    engine_link_close(*engine->holder);
  }
  auto* shell = app.shell();
  if (!shell || !shell->exit(0)) std::exit(0);
}

}  // namespace tv
