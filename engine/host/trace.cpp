// The host link's trace file.
#include "engine/host/trace.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json.h"

namespace tv {

namespace {

// Every string inside the value becomes "***"; keys and other values stay, so the trace
// still shows the request's shape. A stack of its own instead of recursion: how deep a
// request nests is the caller's choice.
void strings_mask(Json& value) {
  std::vector<Json*> todo{&value};
  while (!todo.empty()) {
    Json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      *v = "***";
    } else if (v->is_structured()) {
      for (auto& item : *v) todo.push_back(&item);
    }
  }
}

// The first `n` characters (code points) of UTF-8 text.
std::string_view first_chars(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < text.size(); ++count) {
    if (count == n) break;
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

std::string time_of_day_now() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm local {};
  if (!localtime_r(&secs, &local)) return "00:00:00.000";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

}  // namespace

bool host_trace_on() { return std::getenv("TOLLIVANE_HOST_TRACE") != nullptr; }

void host_trace_write(bool on, const std::string& data, uint64_t number, std::string_view text) {
  if (!on) return;
  std::string line = time_of_day_now() + " conn " + std::to_string(number) + " ";
  line.append(text);
  line.push_back('\n');
  std::string path = data + "/" + std::string(kHostTraceFile);
  // The trace shows what was asked of the engine: only its owner may read it.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

std::string host_trace_asked(std::string_view line) {
  auto parsed = json_parse_strict(line);
  if (!parsed || !parsed->is_object())
    return "asked (not a request object, " + std::to_string(line.size()) + " bytes)";
  Json masked = std::move(*parsed);
  for (auto& [key, value] : masked.items()) {
    if (key == "id" || key == "op" || key == "for") continue;
    strings_mask(value);
  }
  std::string text = json_dump(masked);
  return "asked " + std::string(first_chars(text, kHostTraceAskedChars));
}

}  // namespace tv
