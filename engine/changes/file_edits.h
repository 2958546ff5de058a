// The text of a file before and after a session, rebuilt by undoing the session's edits on
// the file's current text, for files that lie in no git repository; the list of edits when
// they cannot be undone. Also the reader of a text file's lines that the changes use.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/changes/edits_read.h"

namespace tv {

class Db;

/// Files larger than this are not rebuilt.
inline constexpr size_t kRebuildFileMost = 4194304;
/// Files larger than this are not read as lines (exactly this size still is).
inline constexpr size_t kLinesFileMost = 2097152;

/// What a session's transcript tells of one file: its text before the session and now
/// (each absent when the file did not exist; line ends as "\n"), or only its edits.
struct FileEdit {
  bool rebuilt = false;
  std::optional<std::string> before;  // rebuilt
  std::optional<std::string> after;   // rebuilt
  std::vector<EditOp> ops;            // not rebuilt
};

/// The session's edits of the listed files by path key; files the transcript holds no edit
/// of have no entry. An empty list, an unknown session or an unreadable transcript give an
/// empty map. Takes the database lock for one query.
std::map<std::string, FileEdit> session_file_edits(Db& db, const std::string& session_id, const std::string& project_folder,
                                                   const std::vector<std::string>& paths);

/// Undoes the edits, last first, on the current text; none when one cannot be undone.
std::optional<std::optional<std::string>> edits_undo(std::optional<std::string> text, const std::vector<EditOp>& ops);

/// The file's lines (a carriage return before a line feed dropped, no final empty line);
/// none when it cannot be read, is larger than kLinesFileMost or holds a NUL byte.
std::optional<std::vector<std::string>> text_file_lines(const std::string& path);

/// Every "\r\n" of the text as "\n".
std::string crlf_to_lf(std::string_view text);

}  // namespace tv
