// Hook event records and their files.
#include "engine/hook_program/record.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/base/engine_json.h"
#include "engine/base/random.h"
#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "platform/net.h"

namespace fs = std::filesystem;

namespace tv {

namespace {

constexpr int kNotifyConnectMostMs = 60;

// A text member of the input, or the empty text.
std::string input_text(const Json& input, std::string_view key) {
  if (!input.is_object()) return {};
  return json_text_member(input, key).value_or("");
}

// The first `n` Unicode scalar values of valid UTF-8.
std::string first_chars(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) (void)utf8_step(text, i);
  return std::string(text.substr(0, i));
}

Json current_folder_json() {
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (ec) return nullptr;
  return utf8_lossy(here.string());
}

// Milliseconds left of the hook's time, at least 1.
int hook_ms_left(HookClock::time_point start) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + kHookLeaveAfter - HookClock::now());
  return static_cast<int>(std::max<int64_t>(1, left.count()));
}

}  // namespace

std::string hook_input_clean(std::string_view bytes) {
  std::string text = utf8_lossy(bytes);
  std::string_view rest = text;
  static constexpr std::string_view kMark = "\xEF\xBB\xBF";
  while (rest.starts_with(kMark)) rest.remove_prefix(kMark.size());
  return std::string(text_trim(rest));
}

Json record_hook_event(const std::optional<std::string>& mode, std::string_view bytes) {
  const std::string cleaned = hook_input_clean(bytes);
  Json input = nullptr;
  if (bytes.size() <= kHookInputLimit) {
    if (auto parsed = json_parse(cleaned); parsed && parsed->is_object()) input = std::move(*parsed);
  }

  Json record = Json::object();
  record["id"] = uuid_v4_text();
  record["at_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  std::string event = input_text(input, "hook_event_name");
  if (event.empty()) event = mode.value_or("");
  record["event"] = event;
  record["session_id"] = input_text(input, "session_id");
  record["transcript_path"] = input_text(input, "transcript_path");
  std::string cwd = input_text(input, "cwd");
  record["cwd"] = cwd.empty() ? current_folder_json() : Json(cwd);
  const char* project = std::getenv("CLAUDE_PROJECT_DIR");
  record["project_dir"] = project && utf8_valid(project) ? Json(project) : Json(nullptr);
  record["pid"] = static_cast<int64_t>(::getpid());
  const bool unparsed = input.is_null();
  record["input"] = std::move(input);
  if (unparsed && !cleaned.empty()) {
    record["raw"] = first_chars(cleaned, kHookRawChars);
    record["raw_bytes"] = static_cast<int64_t>(bytes.size());
  }
  return record;
}

std::string hook_event_file_base(const Json& record) {
  int64_t at = 0;
  if (const Json& v = json_member(record, "at_ms"); v.is_number_integer()) {
    if (!v.is_number_unsigned() || v.get<uint64_t>() <= uint64_t(INT64_MAX)) at = v.get<int64_t>();
  }
  std::string id = json_text_member(record, "id").value_or("x");
  char digits[32];
  std::snprintf(digits, sizeof digits, "%015lld", static_cast<long long>(at));
  return std::string(digits) + "-" + id;
}

bool write_hook_event(const std::string& data_dir, const Json& record) {
  const fs::path folder = fs::path(data_dir) / "hook-events";
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Another hook process may have made the folder meanwhile: only its absence counts.
  if (ec && !fs::is_directory(folder)) return false;
  const std::string base = hook_event_file_base(record);
  const fs::path temp = folder / (base + ".tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << json_dump(record);
    out.flush();
    if (!out) return false;
  }
  fs::rename(temp, folder / (base + ".json"), ec);
  return !ec;
}

void engine_hook_notify(const std::string& data_dir, HookClock::time_point start) {
  // A file left by an engine that has gone names a port anything may hold now.
  auto info = engine_json_read_live(data_dir, kEngineProgramName);
  if (!info) return;
  auto sock = platform::tcp_connect_loopback(info->port, std::min(hook_ms_left(start), kNotifyConnectMostMs));
  if (!sock) return;
  (void)platform::socket_no_delay(sock->get());
  (void)platform::socket_receive_timeout(sock->get(), hook_ms_left(start));
  (void)platform::socket_send_timeout(sock->get(), hook_ms_left(start));
  Json hello = Json::object();
  hello["token"] = info->token;
  hello["role"] = "hook";
  if (!platform::socket_send_all(sock->get(), json_dump(hello) + "\n")) return;
  // The answer says only that the engine took the notice; it is read so the engine's write
  // does not meet a closed socket, and then dropped.
  char answer[256];
  (void)platform::socket_read(sock->get(), answer, sizeof answer);
}

}  // namespace tv
