// JSON writing that never fails, and the one reader behind the strict and lenient forms.
#include "engine/base/json.h"

#include <nlohmann/json.hpp>

#include <unordered_map>
#include <vector>

namespace tv {

std::string json_dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Builds the value from the library's events on a stack of open containers of its own.
// The library's DOM builder adds each member to an ordered object one by one; the
// object's vector then grows by copying its members (their const keys make the pairs
// copy instead of move), so deep or wide input costs quadratic time and, through the
// recursive copies, stack. Here an object's members are gathered in a plain vector and
// moved once, into an object reserved to their number, when the object closes.
class JsonBuildSax {
 public:
  JsonBuildSax(bool strict, size_t depth_limit) : strict_(strict), depth_limit_(depth_limit) {}

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool v) { return place(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return place(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return place(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return place(Json(v)); }
  bool string(Json::string_t& v) { return place(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return place(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }

  bool key(Json::string_t& k) {
    Frame& f = frames_.back();
    auto [at, fresh] = f.index.try_emplace(k, f.members.size());
    if (!fresh && strict_) {
      message_ = "duplicate key \"" + k + "\" in JSON";
      return false;
    }
    f.key = std::move(k);
    f.repeat = fresh ? kNoRepeat : at->second;
    return true;
  }

  bool end_object() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    Json out(Json::value_t::object);
    auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
    members.reserve(f.members.size());
    for (auto& [k, v] : f.members) members.emplace_back(std::move(k), std::move(v));
    return place(std::move(out));
  }

  bool end_array() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    return place(Json(std::move(f.items)));
  }

  bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception& ex) {
    if (message_.empty()) {
      message_ = ex.what();
      error_byte_ = at;
    }
    return false;
  }

  Json root_;
  std::string message_;
  size_t error_byte_ = 0;

 private:
  static constexpr size_t kNoRepeat = static_cast<size_t>(-1);

  struct Frame {
    bool object = false;
    std::vector<std::pair<std::string, Json>> members;
    std::unordered_map<std::string, size_t> index;
    Json::array_t items;
    std::string key;
    size_t repeat = kNoRepeat;  // the member a repeated key replaces (lenient form)
  };

  bool open(bool object) {
    if (frames_.size() >= depth_limit_) {
      message_ = "JSON nested deeper than " + std::to_string(depth_limit_) + " levels";
      return false;
    }
    frames_.emplace_back();
    frames_.back().object = object;
    return true;
  }

  bool place(Json&& v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = frames_.back();
    if (!f.object) {
      f.items.push_back(std::move(v));
    } else if (f.repeat != kNoRepeat) {
      // A repeated key keeps the first one's place and takes the last value.
      f.members[f.repeat].second = std::move(v);
    } else {
      f.members.emplace_back(std::move(f.key), std::move(v));
    }
    return true;
  }

  bool strict_;
  size_t depth_limit_;
  std::vector<Frame> frames_;
};

Result<Json> json_read(std::string_view text, bool strict, size_t* error_byte) {
  if (error_byte) *error_byte = 0;
  // The library's reader takes a NUL byte for the end of the input and would accept
  // whatever follows it; no JSON text holds one.
  if (text.find('\0') != std::string_view::npos) return fail("a NUL byte in JSON text");
  JsonBuildSax sax(strict, kJsonDepthLimit);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!ok) {
    if (error_byte) *error_byte = sax.error_byte_;
    return fail(sax.message_.empty() ? std::string("not JSON") : sax.message_);
  }
  return std::move(sax.root_);
}

}  // namespace

Result<Json> json_parse_strict(std::string_view text) { return json_read(text, true, nullptr); }

Result<Json> json_parse(std::string_view text, size_t* error_byte) { return json_read(text, false, error_byte); }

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

}  // namespace tv
