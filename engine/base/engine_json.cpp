// engine.json: its text, its strict reading and its private, atomic writing.
#include "engine/base/engine_json.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "engine/base/json.h"
#include "platform/process_alive.h"

namespace tv {

namespace {

// An integer JSON value within [0, max]; fractions, texts and negatives are not.
template <class T>
std::optional<T> whole_in_range(const Json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= std::numeric_limits<T>::max()) return static_cast<T>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i >= 0 && uint64_t(i) <= std::numeric_limits<T>::max()) return static_cast<T>(i);
  }
  return std::nullopt;
}

// `listens`: null or a port; absent is handled by the caller.
std::optional<std::optional<uint16_t>> listens_of(const Json& v) {
  std::optional<std::optional<uint16_t>> out;
  if (v.is_null()) {
    out.emplace();
  } else if (auto p = whole_in_range<uint16_t>(v)) {
    out.emplace(*p);
  }
  return out;
}

}  // namespace

std::optional<EngineInfo> engine_json_parse(std::string_view text) {
  auto parsed = json_parse_strict(text);
  if (!parsed) return std::nullopt;
  const Json& v = *parsed;
  EngineInfo info;

  if (v.is_array()) {
    if (v.size() != 4 || !v[2].is_string()) return std::nullopt;
    auto pid = whole_in_range<uint32_t>(v[0]);
    auto port = whole_in_range<uint16_t>(v[1]);
    auto listens = listens_of(v[3]);
    if (!pid || !port || !listens) return std::nullopt;
    return EngineInfo{*pid, *port, v[2].get<std::string>(), *listens};
  }
  if (!v.is_object()) return std::nullopt;

  auto pid = v.find("pid");
  auto port = v.find("port");
  auto token = v.find("token");
  if (pid == v.end() || port == v.end() || token == v.end() || !token->is_string()) return std::nullopt;
  auto pid_value = whole_in_range<uint32_t>(*pid);
  auto port_value = whole_in_range<uint16_t>(*port);
  if (!pid_value || !port_value) return std::nullopt;
  info.pid = *pid_value;
  info.port = *port_value;
  info.token = token->get<std::string>();
  if (auto l = v.find("listens"); l != v.end()) {
    auto listens = listens_of(*l);
    if (!listens) return std::nullopt;
    info.listens = *listens;
  }
  return info;
}

std::string engine_json_text(const EngineInfo& info) {
  Json v = Json::object();
  v["pid"] = info.pid;
  v["port"] = info.port;
  v["token"] = info.token;
  v["listens"] = info.listens ? Json(*info.listens) : Json(nullptr);
  return json_dump(v);
}

namespace {

Result<void> whole_file_write(const std::string& path, std::string_view text) {
  // The file holds the engine's token: it is private, and never written through a link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error("cannot write " + path, std::strerror(errno)));
  auto failed = [&](int err) {
    ::close(fd);
    return std::unexpected(Error("cannot write " + path, std::strerror(err)));
  };
  if (::fchmod(fd, 0600) != 0) return failed(errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(Error("cannot write " + path, std::strerror(errno)));
  return {};
}

}  // namespace

Result<void> engine_json_write(const std::string& data_dir, const EngineInfo& info) {
  std::string target = data_dir + "/engine.json";
  std::string temp = target + "." + std::to_string(info.pid) + ".tmp";
  // A failed write leaves no temporary file behind: it would hold the token.
  if (auto r = whole_file_write(temp, engine_json_text(info)); !r) {
    ::unlink(temp.c_str());
    return r;
  }
  if (::rename(temp.c_str(), target.c_str()) == 0) return {};
  ::unlink(target.c_str());
  if (::rename(temp.c_str(), target.c_str()) == 0) return {};
  int err = errno;
  ::unlink(temp.c_str());
  return std::unexpected(Error("cannot replace " + target, std::strerror(err)));
}

std::optional<EngineInfo> engine_json_read(const std::string& data_dir) {
  std::ifstream in(data_dir + "/engine.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return engine_json_parse(text.str());
}

std::string engine_process_doubt(const EngineInfo& info, std::string_view program) {
  if (!platform::process_alive(info.pid)) return "that process has ended";
  // A process of another user (its program cannot be read) is not this user's engine.
  const auto running = platform::process_program_path(info.pid);
  if (!running || program.empty()) return "that process does not run this program";
  if (program.find('/') == std::string_view::npos) {
    const size_t slash = running->rfind('/');
    if (std::string_view(*running).substr(slash == std::string::npos ? 0 : slash + 1) != program)
      return "that process does not run this program";
  } else if (*running != program) {
    return "that process does not run this program";
  }
  return "";
}

std::optional<EngineInfo> engine_json_read_live(const std::string& data_dir, std::string_view program) {
  auto info = engine_json_read(data_dir);
  if (!info || !engine_process_doubt(*info, program).empty()) return std::nullopt;
  return info;
}

}  // namespace tv
