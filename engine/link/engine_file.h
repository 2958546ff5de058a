// The connector with which a caller on this computer opens a link to the engine named by
// engine.json of a data folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/engine_json.h"
#include "engine/base/error.h"
#include "engine/base/json.h"
#include "engine/link/caller.h"

namespace tv {

/// The connector for the engine of a data folder on this computer.
class LocalEngineConnector : public EngineConnector {
 public:
  /// Starts an engine for the folder; the error's text says why it could not.
  using Starter = std::function<Result<void>()>;

  /// `engine_program`: the program the engine named by engine.json must run, as
  /// engine_process_doubt takes it (a file, or a bare file name: the studio's own file may
  /// have been renamed by an update); empty: this process's own program file.
  explicit LocalEngineConnector(std::string data_dir, Starter starter = {}, std::string engine_program = {});

  const std::string& data_dir() const { return data_dir_; }
  const Starter& starter() const { return starter_; }
  const std::string& engine_program() const { return engine_program_; }

  Result<EngineStream> connect(const Json& hello) override;
  Result<void> start() override;

 private:
  std::string data_dir_;
  Starter starter_;
  std::string engine_program_;
};

/// Opens a link to the engine named by the folder's engine.json: fails with "no engine has
/// written where it is" without the file, with "engine.json is stale: " and the doubt when
/// its process has ended or runs another program (nothing is sent then), else as
/// local_engine_dial.
Result<EngineStream> engine_json_connect(const LocalEngineConnector& connector, const Json& hello);
/// Runs the connector's starter; without one fails with "this engine is not started from here".
Result<void> local_engine_start(const LocalEngineConnector& connector);
/// Connects to 127.0.0.1 at the info's port (800 ms), sends the hello with the info's token
/// in place of any the caller put there, and reads the engine's first line (3 s). A line
/// that is empty or white space (also a close without a word, an engine's answer to a
/// wrong token) fails with "the engine did not accept the secret".
/// `first_line_ms` limits the wait for the first line.
Result<EngineStream> local_engine_dial(const EngineInfo& info, const Json& hello, int first_line_ms = 3000);

}  // namespace tv
