// The closed set of refusal kinds (`Refused`) with their JSON form and sentences: why the
// engine, or the caller's side of the link, declines a request. Every floor can refuse, so
// the kinds live below all of them.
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

namespace tv {

/// An immutable JSON value kept behind a shared pointer, so that light headers can hold
/// one without the full JSON header. An empty box reads as JSON null.
class SharedJson {
 public:
  SharedJson() = default;
  explicit SharedJson(const Json& value);
  explicit SharedJson(Json&& value);
  /// The value; null when the box is empty.
  const Json& get() const;
  bool is_null() const;

 private:
  std::shared_ptr<const Json> value_;
};

/// A program that holds a session file open.
struct Holder {
  uint32_t pid = 0;
  std::string entrypoint;
  std::string name;
  std::string status;
  bool operator==(const Holder&) const = default;
};

/// The kinds of refusal, in declaration order (the JSON form carries only the code).
enum class RefusedKind : uint8_t {
  cli_missing,
  engine_gone,
  name_needed,
  empty_prompt,
  folder_missing,
  session_unknown,
  transcript_missing,
  not_yet_built,
  held,
  written_just_now,
  outside,
  run_gone,
  busy,
  in_window,
  login_needed,
  pocket_changed,
  credit_ask,
  could_not_start,
  could_not_write,
  storage,
  not_changed,
  wrong_computer,
  update_needed,
  bad_request,
  computer_away,
};
inline constexpr int kRefusedKinds = 25;

/// The fields of each refusal kind; a struct per kind, named after its code.
namespace refused {
// `program`: the program that is missing ("Claude Code", "Codex", "Grok"); JSON key
// "program", written only when set; a refusal without it is about Claude Code.
struct CliMissing { std::vector<std::string> looked_in; std::optional<std::string> program; };
struct EngineGone { std::string reason; };
struct NameNeeded {};
struct EmptyPrompt {};
struct FolderMissing { std::string path; };
struct SessionUnknown { std::string id; };
struct TranscriptMissing { std::string path; };
struct NotYetBuilt { std::string what; };
struct Held { std::vector<Holder> by; };
struct WrittenJustNow { uint64_t seconds_ago = 0; };
struct Outside { std::string place; std::vector<Holder> by; };
struct RunGone { int64_t id = 0; };
struct Busy {};
struct InWindow {};
struct LoginNeeded { std::string provider; int64_t account = 0; std::string words; };
struct PocketChanged { std::string provider; std::string pocket; };
struct CreditAsk { std::optional<int64_t> resets_at_ms; std::optional<int64_t> window_minutes; };
struct CouldNotStart { std::string reason; };
struct CouldNotWrite { std::string reason; };
struct Storage { std::string reason; };
struct NotChanged { std::string reason; SharedJson now; };  // `now`: any JSON value
struct WrongComputer { std::string asked; std::string this_computer; };  // JSON key "this"
struct UpdateNeeded { std::string side; };
struct BadRequest { std::string reason; };
struct ComputerAway { std::string computer; std::string name; };
}  // namespace refused

/// Why the engine (or the caller's side of the link) declines a request. The variant's
/// alternatives stand in the order of `RefusedKind`.
struct Refused {
  using Fields = std::variant<refused::CliMissing, refused::EngineGone, refused::NameNeeded,
                              refused::EmptyPrompt, refused::FolderMissing, refused::SessionUnknown,
                              refused::TranscriptMissing, refused::NotYetBuilt, refused::Held,
                              refused::WrittenJustNow, refused::Outside, refused::RunGone,
                              refused::Busy, refused::InWindow, refused::LoginNeeded,
                              refused::PocketChanged, refused::CreditAsk, refused::CouldNotStart,
                              refused::CouldNotWrite, refused::Storage, refused::NotChanged,
                              refused::WrongComputer, refused::UpdateNeeded, refused::BadRequest,
                              refused::ComputerAway>;
  Fields fields;

  /// Implicit from any kind's struct: `Refused r = refused::Busy{};`
  template <class K>
    requires(!std::is_same_v<std::remove_cvref_t<K>, Refused> && std::is_constructible_v<Fields, K &&>)
  Refused(K&& kind_fields) : fields(std::forward<K>(kind_fields)) {}

  RefusedKind kind() const { return static_cast<RefusedKind>(fields.index()); }
  /// The kind's snake_case code, such as "engine_gone".
  std::string_view code() const;
  /// Same JSON form.
  bool operator==(const Refused& other) const;

  // Shorthands for the kinds built most often.
  static Refused engine_gone(std::string reason) { return refused::EngineGone{std::move(reason)}; }
  static Refused bad_request(std::string reason) { return refused::BadRequest{std::move(reason)}; }
  static Refused storage(std::string reason) { return refused::Storage{std::move(reason)}; }
  static Refused not_yet_built(std::string what) { return refused::NotYetBuilt{std::move(what)}; }
  static Refused not_changed(std::string reason, const Json& now);
};

/// The snake_case code of a kind.
std::string_view refused_code(RefusedKind kind);
/// The kind with that code; absent for an unknown code.
std::optional<RefusedKind> refused_kind_from_code(std::string_view code);

/// The JSON object: `code` first, then the kind's fields in their order. Cannot fail.
Json refused_to_json(const Refused& refusal);
/// Reads a refusal object back; absent when the code is unknown or a field is missing or
/// of the wrong type (keys other than the kind's fields are ignored).
std::optional<Refused> refused_from_json(const Json& value);
/// The English sentence of the refusal, as shown to the person.
std::string refused_text(const Refused& refusal);

}  // namespace tv
