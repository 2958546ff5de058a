// The helper mode of the hook program.
#include "engine/hook_program/helper.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "engine/base/engine_json.h"
#include "engine/base/files.h"
#include "engine/base/json.h"
#include "engine/base/sha256.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "platform/net.h"
#include "platform/process_alive.h"

namespace fs = std::filesystem;

namespace tv {

namespace {

constexpr int kHelperConnectMs = 3000;
constexpr int kHelperPaintWaitMs = 600000;
constexpr int kHelperWaitMs = 90000;
constexpr int kHelperSendMs = 10000;
// An answer line longer than this is no answer.
constexpr size_t kHelperAnswerMost = size_t{1} << 20;

constexpr std::string_view kHelperUsage =
    "Use: `tollivane-helper paint \"<picture.json>\"`, `tollivane-helper open \"<brief file>\"`, "
    "`tollivane-helper list`, `tollivane-helper result <number>`, `tollivane-helper tell <number> \"<file>\"`.";
constexpr std::string_view kHelperNotStarted =
    "This command is for a session that the Tollivane studio runs, and this one was not started by it (or by an "
    "older version of it). Use your own tool for a subagent, or do the work yourself.";
constexpr std::string_view kHelperNoEngine =
    "The Tollivane studio does not answer: its engine is not running. Tell the person.";
constexpr std::string_view kHelperNoAnswer =
    "The Tollivane studio did not answer in time. Nothing is known to have been opened: look with the list before "
    "you try again.";

int say_and_end(std::string_view text, int code) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return code;
}

std::optional<std::string> helper_data_dir() {
  if (const char* data = std::getenv("TOLLIVANE_DATA")) return std::string(data);
  auto program = platform::own_program_path();
  if (!program) return std::nullopt;
  fs::path folder = fs::path(*program).parent_path();
  if (folder.empty() || !folder.has_parent_path()) return std::nullopt;
  return folder.parent_path().string();
}

struct VerbShape {
  std::string_view verb;
  bool number;  // the first argument after the verb is a number
  bool file;    // the last argument after the verb is a file
};

constexpr VerbShape kHelperVerbs[] = {
    {"paint", false, true}, {"open", false, true}, {"list", false, false},
    {"result", true, false}, {"tell", true, true}};

// Sends the request line and reads one answer line; absent on any failure.
std::optional<std::string> helper_exchange(uint16_t port, const std::string& line, int wait_ms) {
  auto sock = platform::tcp_connect_loopback(port, kHelperConnectMs);
  if (!sock) return std::nullopt;
  (void)platform::socket_no_delay(sock->get());
  if (!platform::socket_receive_timeout(sock->get(), wait_ms)) return std::nullopt;
  if (!platform::socket_send_timeout(sock->get(), kHelperSendMs)) return std::nullopt;
  if (!platform::socket_send_all(sock->get(), line)) return std::nullopt;
  std::string answer;
  char buf[8192];
  for (;;) {
    auto n = platform::socket_read(sock->get(), buf, sizeof buf);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    answer.append(buf, *n);
    if (auto nl = answer.find('\n'); nl != std::string::npos) {
      answer.resize(nl);
      break;
    }
    if (answer.size() > kHelperAnswerMost) return std::nullopt;
  }
  return answer;
}

}  // namespace

std::variant<std::string, WrittenFileReason> check_written_file_text(std::string_view bytes) {
  if (bytes.size() >= 2 && ((uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) ||
                            (uint8_t(bytes[0]) == 0xFE && uint8_t(bytes[1]) == 0xFF))) {
    const bool little = uint8_t(bytes[0]) == 0xFF;
    std::string text;
    const size_t units = (bytes.size() - 2) / 2;
    auto unit_at = [&](size_t i) {
      uint8_t a = uint8_t(bytes[2 + 2 * i]), b = uint8_t(bytes[3 + 2 * i]);
      return little ? char16_t(a | b << 8) : char16_t(a << 8 | b);
    };
    for (size_t i = 0; i < units; ++i) {
      char16_t u = unit_at(i);
      char32_t c = u;
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit_at(i + 1) >= 0xDC00 && unit_at(i + 1) <= 0xDFFF) {
        c = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(unit_at(i + 1)) - 0xDC00);
        ++i;
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        return WrittenFileReason{"the file is UTF-16 and holds a broken character; write it as UTF-8"};
      }
      utf8_append(text, c);
    }
    return text;
  }
  if (bytes.size() >= 3 && bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!utf8_valid(bytes)) {
    return WrittenFileReason{"the file is not UTF-8 text; write it again as UTF-8, with your tool for writing files"};
  }
  return std::string(bytes);
}

int hook_helper_run(const std::vector<std::string>& args) {
  const VerbShape* shape = nullptr;
  if (args.size() >= 2) {
    for (const auto& v : kHelperVerbs) {
      if (args[1] == v.verb) shape = &v;
    }
  }
  if (!shape) return say_and_end(kHelperUsage, 1);

  const char* run_text = std::getenv("TOLLIVANE_RUN");
  const char* ticket = std::getenv("TOLLIVANE_TICKET");
  std::optional<int64_t> run = run_text ? signed_decimal_parse(run_text) : std::nullopt;
  if (!run || !ticket || !utf8_valid(ticket)) return say_and_end(kHelperNotStarted, 1);

  auto data_dir = helper_data_dir();
  std::optional<EngineInfo> engine = data_dir ? engine_json_read_live(*data_dir, kEngineProgramName) : std::nullopt;
  if (!engine) return say_and_end(kHelperNoEngine, 1);

  Json request = Json::object();
  request["token"] = engine->token;
  request["role"] = "helper";
  request["run"] = *run;
  request["ticket"] = ticket;
  request["verb"] = std::string(shape->verb);

  const size_t after = args.size() - 2;  // arguments after the verb
  const size_t needed = (shape->number ? 1 : 0) + (shape->file ? 1 : 0);
  if (after < needed) return say_and_end(kHelperUsage, 1);
  if (shape->number) {
    auto helper = signed_decimal_parse(args[2]);
    if (!helper) return say_and_end(kHelperUsage, 1);
    request["helper"] = *helper;
  }
  if (shape->file) {
    const std::string& file = args.back();
    // A plain file only (a pipe would hold the command), and never more than a brief can be.
    auto read = plain_file_read(file, kHelperFileMost);
    if (!read && read.error().kind == FileProblem::Kind::too_big) return say_and_end(file + ": " + std::string(kBriefTooLong) + ".", 1);
    if (!read || !*read) {
      std::error_code ec;
      const std::string why = !read ? read.error().error
                              : fs::exists(file, ec) ? std::string("not a plain file")
                                                     : std::string(std::strerror(ENOENT));
      return say_and_end("The file could not be read: " + file + " (" + why + "). Give its full path.", 1);
    }
    const std::string& bytes = **read;
    auto text = check_written_file_text(bytes);
    if (auto* why = std::get_if<WrittenFileReason>(&text)) return say_and_end(file + ": " + why->reason + ".", 1);
    request["text"] = std::get<std::string>(text);
    request["file"] = file;
    request["sha"] = bytes_sha256_hex(bytes);
  }

  const int wait = shape->verb == "paint" ? kHelperPaintWaitMs : kHelperWaitMs;
  auto answer = helper_exchange(engine->port, json_dump(request) + "\n", wait);
  if (!answer || !utf8_valid(*answer)) return say_and_end(kHelperNoAnswer, 1);
  auto parsed = json_parse(text_trim(*answer));
  if (!parsed) return say_and_end(kHelperNoAnswer, 1);
  const Json& ok = json_member(*parsed, "ok");
  const Json& say = json_member(*parsed, "say");
  const bool done = ok.is_boolean() && ok.get<bool>();
  return say_and_end(say.is_string() ? say.get<std::string>() : "The studio gave no answer.", done ? 0 : 1);
}

}  // namespace tv
