// Checked facts of a waiting permission request: what a deletion really removes, how much a
// folder holds, what is not there, where outside the project a command works, whether it
// reaches the network, and which session last wrote a file the request touches. Read from
// the file system and the database; nothing is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json.h"
#include "engine/permit/shell/kind.h"
#include "engine/permit/shell/project.h"

namespace tv {

class Db;

/// A permission request as the facts and the explanation see it.
struct ExplainRequest {
  std::string tool;
  Json input;
  ShellProject project;
  std::string provider;   // of the run that asked; empty when unknown
  std::string native_id;  // of the run that asked; empty when unknown
  PermitKind kind = PermitKind::other;
};

/// The clock of one list: now, and the local offset from UTC in minutes.
struct FactsClock {
  int64_t now_ms = 0;
  int offset_minutes = 0;
};

/// The command text of a Bash or PowerShell request (untrimmed), when it is not blank.
std::optional<std::string> explain_command_text(const ExplainRequest& request);

/// A folder's files at every depth, links not followed; none past `most`.
std::optional<uint64_t> folder_file_count(const std::string& folder, uint64_t most);

/// The facts in order, in "ja" or English; never fails: what cannot be read is left out.
std::vector<std::string> explain_facts(Db& db, const ExplainRequest& request, std::string_view lang,
                                       const FactsClock& clock);

/// Milliseconds since the epoch of an RFC 3339 date and time; none when it does not read.
std::optional<int64_t> rfc3339_ms(std::string_view text);

}  // namespace tv
