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
#include "platform/process_alive.h"

namespace tv {

namespace {

constexpr int kConnectLimitMs = 800;
constexpr size_t kReadBuffer = 8192;
constexpr size_t kFirstLineLimit = size_t{1} << 20;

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
  // The token goes only to the process that wrote it: an old file's port may belong to
  // anything now.
  if (auto doubt = engine_process_doubt(*info, connector.engine_program()); !doubt.empty())
    return fail("engine.json is stale: ", doubt);
  return local_engine_dial(*info, hello);
}

Result<void> local_engine_start(const LocalEngineConnector& connector) {
  if (!connector.starter()) return fail("this engine is not started from here");
  return connector.starter()();
}

LocalEngineConnector::LocalEngineConnector(std::string data_dir, Starter starter, std::string engine_program)
    : data_dir_(std::move(data_dir)), starter_(std::move(starter)), engine_program_(std::move(engine_program)) {
  if (engine_program_.empty()) engine_program_ = platform::own_program_path().value_or("");
}

Result<EngineStream> LocalEngineConnector::connect(const Json& hello) { return engine_json_connect(*this, hello); }

Result<void> LocalEngineConnector::start() { return local_engine_start(*this); }

}  // namespace tv
