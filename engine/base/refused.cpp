// The refusal kinds: their codes, JSON form and sentences.
#include "engine/base/refused.h"

#include "engine/base/overloaded.h"
#include "engine/base/refusal_text.h"
#include "engine/base/text.h"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>

namespace tv {

// ---- SharedJson ----

SharedJson::SharedJson(const Json& value) : value_(std::make_shared<const Json>(value)) {}
SharedJson::SharedJson(Json&& value) : value_(std::make_shared<const Json>(std::move(value))) {}

const Json& SharedJson::get() const {
  static const Json kNull;
  return value_ ? *value_ : kNull;
}

bool SharedJson::is_null() const { return !value_ || value_->is_null(); }

// ---- codes ----

namespace {

constexpr std::array<std::string_view, kRefusedKinds> kCodes = {
    "cli_missing",    "engine_gone",    "name_needed",      "empty_prompt",     "folder_missing",
    "session_unknown", "transcript_missing", "not_yet_built", "held",           "written_just_now",
    "outside",        "run_gone",       "busy",             "in_window",        "login_needed",
    "pocket_changed", "credit_ask",     "could_not_start",  "could_not_write",  "storage",
    "not_changed",    "wrong_computer", "update_needed",    "bad_request",      "computer_away",
};
static_assert(std::variant_size_v<Refused::Fields> == kRefusedKinds);

Json holders_json(const std::vector<Holder>& by) {
  Json list = Json::array();
  for (const Holder& h : by) {
    Json o = Json::object();
    o["pid"] = h.pid;
    o["entrypoint"] = h.entrypoint;
    o["name"] = h.name;
    o["status"] = h.status;
    list.push_back(std::move(o));
  }
  return list;
}

Json optional_json(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// Field readers for the way back: absent when the key is missing or of another type.
std::optional<std::string> text_at(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<int64_t> int64_at(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
    return int64_t(v.get<uint64_t>());
  return std::nullopt;
}

std::optional<uint64_t> uint64_at(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return uint64_t(v.get<int64_t>());
  return std::nullopt;
}

std::optional<std::vector<std::string>> texts_at(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& e : *it) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<std::vector<Holder>> holders_at(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return std::nullopt;
  std::vector<Holder> out;
  for (const Json& e : *it) {
    if (!e.is_object()) return std::nullopt;
    auto pit = e.find("pid");
    if (pit == e.end()) return std::nullopt;
    uint64_t pid = uint64_at(*pit).value_or(uint64_t(1) << 32);
    if (pid > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    auto entrypoint = text_at(e, "entrypoint");
    auto name = text_at(e, "name");
    auto status = text_at(e, "status");
    if (!entrypoint || !name || !status) return std::nullopt;
    out.push_back(Holder{uint32_t(pid), *entrypoint, *name, *status});
  }
  return out;
}

// A nullable signed number: absent key → fail, null → nullopt inside.
std::optional<std::optional<int64_t>> nullable_int64_at(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (it->is_null()) return std::optional<int64_t>();
  auto v = int64_at(*it);
  if (!v) return std::nullopt;
  return std::optional<int64_t>(*v);
}

}  // namespace

std::string_view refused_code(RefusedKind kind) { return kCodes[static_cast<size_t>(kind)]; }

std::optional<RefusedKind> refused_kind_from_code(std::string_view code) {
  for (size_t i = 0; i < kCodes.size(); ++i)
    if (kCodes[i] == code) return static_cast<RefusedKind>(i);
  return std::nullopt;
}

std::string_view Refused::code() const { return refused_code(kind()); }

bool Refused::operator==(const Refused& other) const {
  return refused_to_json(*this) == refused_to_json(other);
}

Refused Refused::not_changed(std::string reason, const Json& now) {
  return refused::NotChanged{std::move(reason), SharedJson(now)};
}

// ---- JSON form ----

Json refused_to_json(const Refused& refusal) {
  Json o = Json::object();
  o["code"] = refusal.code();
  std::visit(Overloaded{
                 [&](const refused::CliMissing& r) {
                   o["looked_in"] = r.looked_in;
                   if (r.program) o["program"] = *r.program;
                 },
                 [&](const refused::EngineGone& r) { o["reason"] = r.reason; },
                 [&](const refused::NameNeeded&) {},
                 [&](const refused::EmptyPrompt&) {},
                 [&](const refused::FolderMissing& r) { o["path"] = r.path; },
                 [&](const refused::SessionUnknown& r) { o["id"] = r.id; },
                 [&](const refused::TranscriptMissing& r) { o["path"] = r.path; },
                 [&](const refused::NotYetBuilt& r) { o["what"] = r.what; },
                 [&](const refused::Held& r) { o["by"] = holders_json(r.by); },
                 [&](const refused::WrittenJustNow& r) { o["seconds_ago"] = r.seconds_ago; },
                 [&](const refused::Outside& r) {
                   o["place"] = r.place;
                   o["by"] = holders_json(r.by);
                 },
                 [&](const refused::RunGone& r) { o["id"] = r.id; },
                 [&](const refused::Busy&) {},
                 [&](const refused::InWindow&) {},
                 [&](const refused::LoginNeeded& r) {
                   o["provider"] = r.provider;
                   o["account"] = r.account;
                   o["words"] = r.words;
                 },
                 [&](const refused::PocketChanged& r) {
                   o["provider"] = r.provider;
                   o["pocket"] = r.pocket;
                 },
                 [&](const refused::CreditAsk& r) {
                   o["resets_at_ms"] = optional_json(r.resets_at_ms);
                   o["window_minutes"] = optional_json(r.window_minutes);
                 },
                 [&](const refused::CouldNotStart& r) { o["reason"] = r.reason; },
                 [&](const refused::CouldNotWrite& r) { o["reason"] = r.reason; },
                 [&](const refused::Storage& r) { o["reason"] = r.reason; },
                 [&](const refused::NotChanged& r) {
                   o["reason"] = r.reason;
                   o["now"] = r.now.get();
                 },
                 [&](const refused::WrongComputer& r) {
                   o["asked"] = r.asked;
                   o["this"] = r.this_computer;
                 },
                 [&](const refused::UpdateNeeded& r) { o["side"] = r.side; },
                 [&](const refused::BadRequest& r) { o["reason"] = r.reason; },
                 [&](const refused::ComputerAway& r) {
                   o["computer"] = r.computer;
                   o["name"] = r.name;
                 },
             },
             refusal.fields);
  return o;
}

std::optional<Refused> refused_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto code = text_at(value, "code");
  if (!code) return std::nullopt;
  auto kind = refused_kind_from_code(*code);
  if (!kind) return std::nullopt;

  auto reason = [&]() { return text_at(value, "reason"); };
  using K = RefusedKind;
  switch (*kind) {
    case K::cli_missing:
      // `program` came later: a reader takes it when it is a text and ignores it otherwise.
      if (auto l = texts_at(value, "looked_in")) return refused::CliMissing{*l, text_at(value, "program")};
      return std::nullopt;
    case K::engine_gone:
      if (auto r = reason()) return refused::EngineGone{*r};
      return std::nullopt;
    case K::name_needed: return refused::NameNeeded{};
    case K::empty_prompt: return refused::EmptyPrompt{};
    case K::folder_missing:
      if (auto p = text_at(value, "path")) return refused::FolderMissing{*p};
      return std::nullopt;
    case K::session_unknown:
      if (auto i = text_at(value, "id")) return refused::SessionUnknown{*i};
      return std::nullopt;
    case K::transcript_missing:
      if (auto p = text_at(value, "path")) return refused::TranscriptMissing{*p};
      return std::nullopt;
    case K::not_yet_built:
      if (auto w = text_at(value, "what")) return refused::NotYetBuilt{*w};
      return std::nullopt;
    case K::held:
      if (auto by = holders_at(value, "by")) return refused::Held{*by};
      return std::nullopt;
    case K::written_just_now: {
      auto it = value.find("seconds_ago");
      if (it == value.end()) return std::nullopt;
      if (auto s = uint64_at(*it)) return refused::WrittenJustNow{*s};
      return std::nullopt;
    }
    case K::outside: {
      auto place = text_at(value, "place");
      auto by = holders_at(value, "by");
      if (place && by) return refused::Outside{*place, *by};
      return std::nullopt;
    }
    case K::run_gone: {
      auto it = value.find("id");
      if (it == value.end()) return std::nullopt;
      if (auto id = int64_at(*it)) return refused::RunGone{*id};
      return std::nullopt;
    }
    case K::busy: return refused::Busy{};
    case K::in_window: return refused::InWindow{};
    case K::login_needed: {
      auto provider = text_at(value, "provider");
      auto words = text_at(value, "words");
      auto it = value.find("account");
      auto account = it == value.end() ? std::nullopt : int64_at(*it);
      if (provider && words && account) return refused::LoginNeeded{*provider, *account, *words};
      return std::nullopt;
    }
    case K::pocket_changed: {
      auto provider = text_at(value, "provider");
      auto pocket = text_at(value, "pocket");
      if (provider && pocket) return refused::PocketChanged{*provider, *pocket};
      return std::nullopt;
    }
    case K::credit_ask: {
      auto resets = nullable_int64_at(value, "resets_at_ms");
      auto window = nullable_int64_at(value, "window_minutes");
      if (resets && window) return refused::CreditAsk{*resets, *window};
      return std::nullopt;
    }
    case K::could_not_start:
      if (auto r = reason()) return refused::CouldNotStart{*r};
      return std::nullopt;
    case K::could_not_write:
      if (auto r = reason()) return refused::CouldNotWrite{*r};
      return std::nullopt;
    case K::storage:
      if (auto r = reason()) return refused::Storage{*r};
      return std::nullopt;
    case K::not_changed: {
      auto r = reason();
      auto it = value.find("now");
      if (r && it != value.end()) return Refused::not_changed(*r, *it);
      return std::nullopt;
    }
    case K::wrong_computer: {
      auto asked = text_at(value, "asked");
      auto self = text_at(value, "this");
      if (asked && self) return refused::WrongComputer{*asked, *self};
      return std::nullopt;
    }
    case K::update_needed:
      if (auto s = text_at(value, "side")) return refused::UpdateNeeded{*s};
      return std::nullopt;
    case K::bad_request:
      if (auto r = reason()) return refused::BadRequest{*r};
      return std::nullopt;
    case K::computer_away: {
      auto computer = text_at(value, "computer");
      auto name = text_at(value, "name");
      if (computer && name) return refused::ComputerAway{*computer, *name};
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string refused_text(const Refused& refusal) { return run_error_text(refusal); }

}  // namespace tv
