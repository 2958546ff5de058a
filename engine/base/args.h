// Readers for what models and commands hand us: the JSON object inside an agent's
// free-text answer, and the common arguments of a command with their standard refusal.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json.h"

namespace tv {

/// The text trimmed; when it holds a fenced code block (three backticks, an optional
/// language word, a line end ... a line end and three backticks), the trimmed inside of
/// the first one instead.
std::string text_fenced_block(std::string_view text);

/// The JSON object of a model's answer: the whole trimmed text, else the first fenced
/// block, else the span from the first "{" to the last "}". None when none is an object.
std::optional<Json> model_answer_json(std::string_view text);

/// The JSON object of an answer, tried in every ``` block in order (or the whole text
/// when there is none), each as a whole and then by its brace span. None when none parses.
std::optional<Json> answer_json_value(std::string_view text);

/// The part from the first "{" to the last "}" parsed as an object; none otherwise.
std::optional<Json> text_json_object_span(std::string_view text);

/// The value of the key when it is a JSON text; empty otherwise (also for a non-object).
std::string json_str_field(const Json& object, std::string_view key);

/// The value as a signed 64-bit integer; none for another type, a fraction or an unsigned
/// value past the signed range.
std::optional<int64_t> json_int64(const Json& value);
/// The signed 64-bit integer under the key; none for a missing key, another type, a
/// fraction or an unsigned value past the signed range.
std::optional<int64_t> int64_field(const Json& args, const char* key);

/// Why a command's arguments were refused; the dispatcher answers it as `bad_request`
/// with this reason.
struct ArgRefusal {
  std::string reason;
};
template <class T>
using ArgResult = std::expected<T, ArgRefusal>;

/// The refusal "the request does not say `name`".
std::unexpected<ArgRefusal> arg_missing(std::string_view name);

/// The integer under `id` (any signed 64-bit value); refused when missing or not an integer.
ArgResult<int64_t> json_arg_id(const Json& args);

/// Whether the text holds a control character (U+0000 to U+001F, or U+007F).
bool text_has_control(std::string_view text);

/// The text argument `key` that names something (a project, a session, a file): refused
/// when missing, not a text, or holding NUL or another control character inside the white
/// space around it (which its users trim).
ArgResult<std::string> arg_name(const Json& args, std::string_view key);

/// A folder path given by a caller, checked and normalised so that one folder has one
/// text: refused when it holds a control character, and with "not a folder: " and the
/// path when it is not absolute; "." and ".."
/// steps are resolved (".." above the root stays at the root), repeated "/" become one
/// and a trailing "/" is dropped ("/" stays "/"). `key` names the argument in refusals.
ArgResult<std::string> folder_path_normal(std::string_view path, std::string_view key);

/// The folder argument `key`: a required text, trimmed of white space and then checked
/// and normalised by folder_path_normal.
ArgResult<std::string> arg_folder(const Json& args, std::string_view key);

/// A project on some computer: `computer` empty means this computer.
struct ProjectRef {
  std::string computer;
  int64_t project_id = 0;
};

/// `project_id` (a signed 64-bit integer, else refused) and `computer` (a text, else empty).
ArgResult<ProjectRef> request_project_ref(const Json& args);

}  // namespace tv
