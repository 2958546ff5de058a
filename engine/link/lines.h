// The lines of the host link after the hello: the caller's requests, the engine's answers
// and push lines, and `HostOutcome`, the result of handling one request inside the engine.
//
// Framing: one compact JSON value per line, ended by "\n" (a "\r" before it is dropped).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/base/json.h"
#include "engine/base/refused.h"

namespace tv {

/// The result of handling one request inside the engine: answered with the answer's JSON
/// text (put into the answer line unchanged), or refused with a JSON value (normally the
/// object of a `Refused`, or a refusal object as another engine or a handler wrote it).
class HostOutcome {
 public:
  /// Answered with this JSON text.
  static HostOutcome answered(std::string json_text);
  /// Refused with this JSON value.
  static HostOutcome refused(const Json& value);

  bool is_refused() const { return refused_; }
  /// The answer's JSON text; empty for a refused outcome.
  const std::string& answer_text() const { return text_; }
  /// The refusal value; null for an answered outcome.
  const Json& refusal() const { return refusal_.get(); }

 private:
  bool refused_ = false;
  std::string text_;
  SharedJson refusal_;
};

/// Refused, holding `refused_to_json` of the refusal.
HostOutcome outcome_refused(const Refused& refusal);
/// Refused with `bad_request` and this reason.
HostOutcome outcome_bad_request(std::string reason);
/// Answered with the value as compact JSON text (refused with `storage` should writing fail).
HostOutcome outcome_value(const Json& value);
/// A command handler's refusal object as `bad_request`: its `reason` when that is a text,
/// else the whole value as compact JSON text.
HostOutcome outcome_handler_refusal(const Json& value);

/// A request as the engine reads it from a line's object.
struct EngineRequest {
  SharedJson id;                        // absent: null
  std::string op;                       // absent or not a text: ""
  SharedJson args;                      // absent: null
  std::optional<std::string> for_computer;  // key "for", when a text
};
/// Reads the request fields of an object (a non-object gives the all-default request).
EngineRequest engine_request_read(const Json& object);
/// The request object {id, op, args[, for]} in that key order, as the caller writes it.
Json engine_request_json(uint64_t id, std::string_view op, const Json& args,
                         const std::optional<std::string>& for_computer);

/// {"id":…,"ok":<answer text>} with the text inserted unchanged; no line end.
std::string engine_answer_ok_line(const Json& id, std::string_view answer_json_text);
/// {"id":…,"refused":…}; no line end.
std::string engine_answer_refused_line(const Json& id, const Json& refusal);
/// The answer line of an outcome; no line end.
std::string engine_answer_line(const Json& id, const HostOutcome& outcome);
/// The answer line with `id` null and `bad_request` (for a line that is not a request).
std::string engine_answer_bad_line(std::string_view reason);
/// The reason given for a line whose JSON value is not an object.
inline constexpr std::string_view kRequestNotObject = "a request is an object";

/// A request line after the hello, as the engine reads it: the request object to run,
/// or the answer line that refuses the line (`bad_request` with the JSON reader's words,
/// or kRequestNotObject); neither for a blank line.
struct RequestLineRead {
  std::shared_ptr<Json> request;  // none when the line is refused or blank
  std::string refusal;  // no line end; empty when there is none
};
/// Reads one line (its "\n" and a "\r" before it dropped first); the caller has checked
/// that it is UTF-8 and within the length limit.
RequestLineRead request_line_read(std::string line);

/// {"push":name} or {"push":name,"data":data}; no line end.
std::string push_line(std::string_view name);
std::string push_line(std::string_view name, const Json& data);

/// Drops a final "\n" and one "\r" before it.
void line_end_drop(std::string& line);

/// What a caller reads on its link: a push, an answer (by its id), or anything else.
struct LinkLine {
  enum class Kind { push, answer, other };
  Kind kind = Kind::other;
  std::string push;       // Kind::push: the event's name
  uint64_t id = 0;        // Kind::answer: the request id it answers
  SharedJson object;      // push and answer: the whole object
};
/// Sorts one line (line end already dropped or not): a textual `push` makes a push; else
/// an `id` that is a whole number from 0 upward makes an answer; everything else, a line
/// that is not JSON included, is other.
LinkLine link_line_read(std::string_view line);

}  // namespace tv
