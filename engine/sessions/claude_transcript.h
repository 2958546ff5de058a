// Reading Claude Code's session transcripts (JSON lines in its projects folder) into the
// record the session store writes: messages, steps, written files, tool results, titles,
// prompts, model, effort, context size, open tool calls and how the log ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/json.h"
#include "engine/sessions/log_digest.h"

namespace tv {

/// What one line reader carries through one read of one file.
struct ClaudeTranscriptRead {
  ParsedSessionLog log;
  /// The file is a subagent's transcript: only its side-chain lines count.
  bool want_sidechain = false;
  /// The read began at byte 0 of the file.
  bool from_start = false;
};

/// The input token count of a usage object: input, cache-read and cache-creation input
/// tokens added up (members that are not signed 64-bit integers add nothing; the sum stops
/// at the largest value); none when the sum is not above 0.
std::optional<int64_t> claude_input_tokens(const Json& usage);

/// Adds what one complete line contributes; never fails: an unreadable line is counted in
/// `bad_lines`, or under "shape:" and its type in `unknown_kinds` when its type reads.
void claude_transcript_line_read(ClaudeTranscriptRead& read, std::string_view line);

/// The steps of one tool call (zero or one) as the steps view shows them.
std::vector<LogStep> claude_tool_step(std::string_view name, const Json& input);

/// For a "system" line of subtype "compact_boundary": a note message
/// {"kind":"compacted","trigger","pre","post"} copied from its compactMetadata (null where
/// absent), and the context size set to a positive postTokens. Any other line: nothing.
void claude_compact_note(ParsedSessionLog& log, const Json& line);

/// Reads the transcript from `offset` (from 0 when the file is now shorter) up to its last
/// complete line, continuing the open tool calls handed in. Errors: the file's.
Result<ParsedSessionLog> claude_session_log_read(const std::string& path, uint64_t offset, OpenTools open_tools,
                                                 bool want_sidechain = false);

}  // namespace tv
