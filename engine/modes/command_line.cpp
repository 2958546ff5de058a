// Command-line modes of `tollivane`.
#include "engine/modes/command_line.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "engine/base/clock.h"
#include "engine/base/json.h"

namespace tv {

bool arg_present(const std::vector<std::string>& args, const std::string& name) {
  // The program's own path is not a switch.
  return args.size() > 1 && std::find(args.begin() + 1, args.end(), name) != args.end();
}

std::optional<std::string> arg_value(const std::vector<std::string>& args, const std::string& name) {
  if (args.size() < 2) return std::nullopt;
  auto it = std::find(args.begin() + 1, args.end(), name);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

std::optional<uint16_t> listen_port_parse(const std::string& text) {
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

bool runs_under_agent_name(const std::string& program_path) {
  std::string stem = std::filesystem::path(program_path).stem().string();
  std::transform(stem.begin(), stem.end(), stem.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return stem == "tollivane-agent";
}

EntryPlan entry_plan(const std::vector<std::string>& args, const std::optional<std::string>& program_path) {
  EntryPlan plan;
  if (arg_present(args, "--convert")) {
    plan.mode = EntryMode::Convert;
    return plan;
  }
  if (arg_present(args, "--render")) {
    plan.mode = EntryMode::Render;
    return plan;
  }
  if (auto stamp = arg_value(args, "--build-stamp")) {
    plan.mode = EntryMode::BuildStamp;
    plan.build_stamp_path = *stamp;
    return plan;
  }
  if (arg_present(args, "--engine")) {
    auto data = arg_value(args, "--data");
    if (!data) {
      plan.mode = EntryMode::EngineNoData;
      return plan;
    }
    plan.mode = EntryMode::Engine;
    plan.engine.data = *data;
    if (auto l = arg_value(args, "--listen")) plan.engine.listen = listen_port_parse(*l);
    plan.engine.agent = arg_present(args, "--agent");
    plan.engine.or_any = arg_present(args, "--or-any");
    plan.engine.local = arg_present(args, "--local");
    return plan;
  }
  bool agent_name = program_path && runs_under_agent_name(*program_path);
  if (arg_present(args, "--agent") || agent_name) {
    plan.mode = EntryMode::AgentWindow;
    plan.agent.data = arg_value(args, "--data");
    plan.agent.hidden = arg_present(args, "--hidden");
    return plan;
  }
  plan.mode = EntryMode::Studio;
  return plan;
}

bool build_stamp_write(const std::string& path) {
  if (path.empty()) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << json_dump(build_info_json());
  out.close();
  return static_cast<bool>(out);
}

}  // namespace tv
