// A studio's link to a real engine for tests; see studio_link.h.
#include "tests/support/studio_link.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <chrono>

namespace tv::test {

StudioLink::StudioLink(const EngineInfo& info) {
  auto s = local_engine_dial(info, engine_hello_build(1, 1));
  EXPECT_TRUE(s) << (s ? "" : s.error().display());
  if (s) stream_.emplace(std::move(*s));
}

StudioLink::~StudioLink() {
  if (stream_) stream_->shutdown();
}

int64_t StudioLink::send(const std::string& op, const Json& args) {
  const int64_t id = ++next_;
  Json req = {{"id", id}, {"op", op}, {"args", args}};
  EXPECT_TRUE(stream_ && stream_->write(json_dump(req) + "\n"));
  return id;
}

Json StudioLink::answer(int64_t id) {
  for (;;) {
    if (auto it = answers_.find(id); it != answers_.end()) {
      Json a = std::move(it->second);
      answers_.erase(it);
      return a;
    }
    Json line = next_line();
    if (line.is_null()) return line;
    if (line.is_object() && line.contains("push")) {
      pushes.push_back(line);
      continue;
    }
    if (line.is_object() && line.contains("id") && line["id"].is_number_integer())
      answers_[line["id"].get<int64_t>()] = line;
  }
}

Json StudioLink::ask(const std::string& op, const Json& args) { return answer(send(op, args)); }

void StudioLink::send_raw(const std::string& text) { EXPECT_TRUE(stream_ && stream_->write(text)); }

std::optional<Json> StudioLink::push_named(const std::string& name) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    for (size_t i = 0; i < pushes.size(); ++i)
      if (pushes[i].value("push", "") == name) {
        Json p = pushes[i];
        pushes.erase(pushes.begin() + static_cast<long>(i));
        return p;
      }
    Json line = next_line();
    if (line.is_null()) return std::nullopt;
    if (line.contains("push")) pushes.push_back(line);
  }
  return std::nullopt;
}

Json StudioLink::next_line() {
  if (!stream_) return Json();
  auto line = stream_->read_line();
  if (!line || !*line) return Json();
  auto parsed = json_parse_strict(**line);
  return parsed ? *parsed : Json("unreadable: " + **line);
}

std::string file_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace tv::test
