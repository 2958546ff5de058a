// Clock, build record and refusal records.
#include "engine/base/clock.h"

#include <chrono>
#include <nlohmann/json.hpp>

namespace tv {

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Json build_info_json() {
  Json j = Json::object();
  j["version"] = kBuildValues.version;
  j["number"] = kBuildValues.number;
  j["built"] = kBuildValues.built;
  j["commit"] = kBuildValues.commit;
  j["system"] = kBuildValues.system;
  j["release"] = kBuildValues.release;
  return j;
}

Json refusal_json(std::string_view code, std::string_view reason) {
  Json j = Json::object();
  j["code"] = code;
  j["reason"] = reason;
  return j;
}

Json refusal_json_owned(std::string_view code, std::string&& reason) {
  Json j = Json::object();
  j["code"] = code;
  j["reason"] = std::move(reason);
  return j;
}

}  // namespace tv
