// JSON writing that never fails and the strict reader.
#include "engine/base/json.h"

#include <nlohmann/json.hpp>

#include <set>
#include <vector>

namespace tv {

std::string json_dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// SAX handler that builds the value like nlohmann's own DOM parser and refuses a key
// that its object already holds.
class StrictSax : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  explicit StrictSax(Json& root) : Base(root, false) {}

  bool start_object(std::size_t n) {
    keys_.emplace_back();
    return Base::start_object(n);
  }
  bool end_object() {
    keys_.pop_back();
    return Base::end_object();
  }
  bool key(string_t& k) {
    if (!keys_.back().insert(k).second) {
      duplicate_ = k;
      duplicated_ = true;  // the repeated key may be the empty text
      return false;
    }
    return Base::key(k);
  }
  bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& ex) {
    message_ = ex.what();
    (void)pos;
    (void)token;
    return false;
  }

  std::string duplicate_;
  bool duplicated_ = false;
  std::string message_;

 private:
  std::vector<std::set<std::string>> keys_;
};

}  // namespace

Result<Json> json_parse_strict(std::string_view text) {
  // The library's reader takes a NUL byte for the end of the input and would accept
  // whatever follows it; no JSON text holds one.
  if (text.find('\0') != std::string_view::npos) return fail("a NUL byte in JSON text");
  Json out;
  StrictSax sax(out);
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, true);
  if (sax.duplicated_) return fail("duplicate key \"", sax.duplicate_, "\" in JSON");
  if (!ok) return fail(sax.message_.empty() ? std::string("not JSON") : sax.message_);
  return out;
}

const Json& json_member(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

std::optional<std::string> json_text_member(const Json& object, std::string_view key) {
  const Json& v = json_member(object, key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

Result<Json> json_parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace tv
