// Reading the command line of `tollivane`: which mode it runs and with what options.
// The entry point in src/main.cpp acts on the plan; keeping the decision here lets the
// tests check the switch order without starting any mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tv {

struct EngineOptions {
  std::string data;                   // the data folder (required)
  std::optional<uint16_t> listen;     // --listen
  bool agent = false;                 // --agent
  bool or_any = false;                // --or-any
  bool local = false;                 // --local
};

struct AgentWindowOptions {
  std::optional<std::string> data;  // --data, absent when missing or without value
  bool hidden = false;              // --hidden
};

enum class EntryMode { Convert, Render, BuildStamp, EngineNoData, Engine, AgentWindow, Studio };

struct EntryPlan {
  EntryMode mode = EntryMode::Studio;
  std::string build_stamp_path;  // for BuildStamp
  EngineOptions engine;          // for Engine
  AgentWindowOptions agent;      // for AgentWindow
};

/// True when an argument equals the switch exactly.
bool arg_present(const std::vector<std::string>& args, const std::string& name);
/// The argument right after the switch's first occurrence; absent when it is the last.
std::optional<std::string> arg_value(const std::vector<std::string>& args, const std::string& name);

/// The port of `--listen`: decimal 0..65535 with an optional leading '+'.
std::optional<uint16_t> listen_port_parse(const std::string& text);

/// True when the program file's name, without its last extension and lower-cased, is
/// exactly "tollivane-agent".
bool runs_under_agent_name(const std::string& program_path);

/// Decides the mode. The `--restart-after` wait happens between the build-stamp and the
/// engine steps; the caller does it when the plan is not one of the first three modes.
EntryPlan entry_plan(const std::vector<std::string>& args, const std::optional<std::string>& program_path);

/// Writes the compact build record to the file; false when it could not be written.
bool build_stamp_write(const std::string& path);

}  // namespace tv
