// engine.json and the connector for the engine of this computer.
#include "engine/link/engine_file.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include "engine/base/text.h"
#include "platform/net.h"

namespace tv {

namespace {

constexpr int kConnectLimitMs = 800;
constexpr size_t kReadBuffer = 8192;
constexpr size_t kFirstLineLimit = size_t{1} << 20;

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

// Reads lines from a socket through a buffer of its own.
class SocketLineReader {
 public:
  explicit SocketLineReader(platform::OwnedSocket socket) : socket_(std::move(socket)) {}

  platform::SocketHandle handle() const { return socket_.get(); }

  /// Up to and including the next "\n"; absent at the end of the stream. A line that
  /// grows past `limit` bytes fails.
  Result<std::optional<std::string>> read_line(size_t limit = std::numeric_limits<size_t>::max()) {
    for (;;) {
      size_t nl = buffer_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl + 1);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      if (buffer_.size() > limit) return fail("the line is longer than ", std::to_string(limit), " bytes");
      char chunk[kReadBuffer];
      auto n = platform::socket_read(socket_.get(), chunk, sizeof chunk);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) {
        if (buffer_.empty()) return std::optional<std::string>();
        std::string rest = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return rest;
      }
      buffer_.append(chunk, *n);
    }
  }

 private:
  platform::OwnedSocket socket_;
  std::string buffer_;
  size_t scanned_ = 0;
};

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

Result<EngineStream> local_engine_dial(const EngineInfo& info, const Json& hello, int first_line_ms) {
  if (!hello.is_object()) return fail("the hello is not a JSON object");
  // The socket is closed on every failure below by its owner going out of scope.
  auto sock = platform::tcp_connect_loopback(info.port, kConnectLimitMs);
  if (!sock) return std::unexpected(sock.error());
  if (auto r = platform::socket_no_delay(sock->get()); !r) return std::unexpected(r.error());

  Json with_token = hello;
  with_token["token"] = info.token;
  std::string line = json_dump(with_token);
  line += '\n';
  if (auto r = platform::socket_send_all(sock->get(), line); !r) return std::unexpected(r.error());
  if (auto r = platform::socket_receive_timeout(sock->get(), first_line_ms); !r)
    return std::unexpected(r.error());

  auto read_handle = platform::socket_duplicate(sock->get());
  if (!read_handle) return std::unexpected(read_handle.error());
  auto reader = std::make_shared<SocketLineReader>(std::move(*read_handle));
  // Whatever listens on the port says the first line; until it is known to be the
  // engine, it does not get to fill memory.
  auto first = reader->read_line(kFirstLineLimit);
  if (!first) return std::unexpected(first.error());
  std::string answer = first->value_or("");
  if (!utf8_valid(answer)) return fail("the engine's first line is not UTF-8");
  line_end_drop(answer);
  if (text_trim(answer).empty()) return fail("the engine did not accept the secret");

  // From here on reads wait as long as they need to.
  if (auto r = platform::socket_receive_timeout(sock->get(), 0); !r) return std::unexpected(r.error());
  if (auto r = platform::socket_receive_timeout(reader->handle(), 0); !r) return std::unexpected(r.error());

  auto closer = platform::socket_duplicate(sock->get());
  if (!closer) return std::unexpected(closer.error());

  auto writer = std::make_shared<platform::OwnedSocket>(std::move(*sock));
  auto shutter = std::make_shared<platform::OwnedSocket>(std::move(*closer));
  EngineStream stream;
  stream.answer = std::move(answer);
  stream.write = [writer](std::string_view bytes) { return platform::socket_send_all(writer->get(), bytes); };
  stream.read_line = [reader]() { return reader->read_line(); };
  stream.shutdown = [shutter]() { platform::socket_shutdown(shutter->get()); };
  return stream;
}

Result<EngineStream> engine_json_connect(const LocalEngineConnector& connector, const Json& hello) {
  auto info = engine_json_read(connector.data_dir());
  if (!info) return fail("no engine has written where it is");
  return local_engine_dial(*info, hello);
}

Result<void> local_engine_start(const LocalEngineConnector& connector) {
  if (!connector.starter()) return fail("this engine is not started from here");
  return connector.starter()();
}

Result<EngineStream> LocalEngineConnector::connect(const Json& hello) { return engine_json_connect(*this, hello); }

Result<void> LocalEngineConnector::start() { return local_engine_start(*this); }

}  // namespace tv
