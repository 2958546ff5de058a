// The command API's one entry: a command name and its JSON arguments go to the handler of
// its record in the merged operation table (engine/api/operations.h), plus the small answer
// and argument helpers that every area's handler uses so that answers and refusals read
// the same everywhere.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/api/operations.h"
#include "engine/base/args.h"
#include "engine/base/error.h"
#include "engine/base/json.h"
#include "engine/link/lines.h"

namespace tv {

struct EngineContext;
struct ScanReport;

/// The result of a command handler: answered (JSON text, passed on unchanged), not mine
/// (the next handler is tried), or refused (a JSON value: plain words as a JSON string, or
/// an object with a `code`). An internal error is a refusal holding the error's text.
struct ApiOutcome {
  enum class Kind { answered, not_mine, refused };
  Kind kind = Kind::not_mine;
  /// The answer's JSON text when answered.
  std::string answer;
  /// The refusal's JSON value when refused.
  SharedJson refusal;

  bool is_answered() const { return kind == Kind::answered; }
  bool is_not_mine() const { return kind == Kind::not_mine; }
  bool is_refused() const { return kind == Kind::refused; }
};

/// Answered with the JSON text as given.
ApiOutcome api_answered(std::string json_text);
/// Not mine.
ApiOutcome api_not_mine();
/// Refused with the value.
ApiOutcome api_refused(const Json& value);
/// Refused with a JSON string of plain words (a bad or missing argument, a rule).
ApiOutcome api_bad_request(std::string_view words);
/// Refused with the error's full text as a JSON string; a storage error (a full disk, a
/// failing file) as the `storage` refusal object with that text as its reason.
ApiOutcome api_failed(const Error& error);
/// Refused with the argument reader's words.
ApiOutcome api_from_arg(const ArgRefusal& refusal);

/// Answered with `null`.
ApiOutcome api_answer_null();
/// Answered with the text as a JSON string.
ApiOutcome api_answer_text(std::string text);
/// Like api_answer_text, or `null` when there is no text.
ApiOutcome api_answer_text_opt(std::optional<std::string> text);
/// Answered with the value's compact JSON text.
ApiOutcome api_answer_json(const Json& value);

/// The string under `key`; refused with "the request does not say `key`" when `args`
/// is not an object, the key is absent or its value is not a string.
ArgResult<std::string> arg_str_required(const Json& args, std::string_view key);

/// Serves the command from the merged operation table. A result of not mine means that no
/// record with a command handler carries the name (or its handler passed): the caller words
/// that (an engine answers `not_yet_built`). Refused with the table's words when the table
/// could not be merged.
ApiOutcome api_dispatch(const EngineContext& ctx, std::string_view name, const Json& args);

/// Serves the command from one area's records: not mine when none of them carries the name.
ApiOutcome api_serve(std::span<const Operation> records, const EngineContext& ctx, std::string_view name,
                     const Json& args);

/// Whether the context holds a database.
bool api_has_db(const EngineContext& ctx);
/// The command, for an engine with a database; an engine without one passes the name on
/// (not mine), as for a name of no area.
template <ApiHandler command>
ApiOutcome api_with_db(const EngineContext& ctx, const Json& args) {
  if (!api_has_db(ctx)) return api_not_mine();
  return command(ctx, args);
}

/// The dispatcher's own commands: keep-awake, languages, scans, raw settings and the
/// per-project retry, notification and continuation settings.
std::span<const Operation> api_own_operations();

/// One area of the command API in the order the tables are merged; an area that is not
/// part of this build has no table (its operations are in `operations_not_yet_built`).
struct ApiAreaEntry {
  const char* name;
  std::span<const Operation> (*operations)();
};
/// The areas after the dispatcher's own commands, in their fixed order (18 entries).
const ApiAreaEntry* api_area_chain(std::size_t* count);

/// Every operation of the engine: the command API's areas, run control, the operations
/// the host serves itself and those not built yet, merged once. An error names an
/// operation that two records carry; the engine does not start with it.
const Result<OperationTable>& engine_operations();

}  // namespace tv
