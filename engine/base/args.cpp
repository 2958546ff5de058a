// Model answer parsing and the common argument readers. The two fence patterns are simple
// enough to match by hand, which keeps them exact, shared and free of regex state.
#include "engine/base/args.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <vector>

#include "engine/base/text.h"

namespace tv {
namespace {

constexpr std::string_view kFence = "```";

// One candidate: the whole text (white space around it allowed) must be a JSON object.
std::optional<Json> parse_object(std::string_view candidate) {
  auto v = json_parse(candidate);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Where "\r?\n```" starts a closing at p, the length of that closing; 0 otherwise.
size_t closing_at(std::string_view t, size_t p) {
  if (t.substr(p, 2) == "\r\n" && t.substr(p + 2, 3) == kFence) return 5;
  if (t.substr(p, 1) == "\n" && t.substr(p + 1, 3) == kFence) return 4;
  return 0;
}

// The body of the first match of ```[a-zA-Z]*\r?\n([\s\S]*?)\r?\n```, if any.
std::optional<std::string_view> first_fenced_body(std::string_view t) {
  for (size_t s = t.find(kFence); s != std::string_view::npos; s = t.find(kFence, s + 1)) {
    size_t p = s + 3;
    while (p < t.size() && ascii_letter(t[p])) ++p;
    if (t.substr(p, 2) == "\r\n") {
      p += 2;
    } else if (t.substr(p, 1) == "\n") {
      p += 1;
    } else {
      continue;
    }
    for (size_t q = p; q < t.size(); ++q) {
      if (closing_at(t, q)) return t.substr(p, q - p);
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> brace_span(std::string_view t) {
  size_t open = t.find('{');
  size_t close = t.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  return t.substr(open, close - open + 1);
}

}  // namespace

std::string text_fenced_block(std::string_view text) {
  if (auto body = first_fenced_body(text)) return std::string(text_trim(*body));
  return std::string(text_trim(text));
}

std::optional<Json> text_json_object_span(std::string_view text) {
  auto span = brace_span(text);
  if (!span) return std::nullopt;
  return parse_object(*span);
}

std::optional<Json> model_answer_json(std::string_view text) {
  std::string_view t = text_trim(text);
  if (auto v = parse_object(t)) return v;
  std::string f = text_fenced_block(text);
  if (f != t) {
    if (auto v = parse_object(f)) return v;
  }
  return text_json_object_span(t);
}

std::optional<Json> answer_json_value(std::string_view text) {
  // Every match of ```(?:json)?\s*([\s\S]*?)``` in order; the whole text when none.
  std::vector<std::string_view> candidates;
  size_t from = 0;
  while (true) {
    size_t s = text.find(kFence, from);
    if (s == std::string_view::npos) break;
    size_t p = s + 3;
    if (text.substr(p, 4) == "json") p += 4;
    while (p < text.size() && ascii_space(text[p])) ++p;
    size_t e = text.find(kFence, p);
    if (e == std::string_view::npos) break;
    candidates.push_back(text.substr(p, e - p));
    from = e + 3;
  }
  if (candidates.empty()) candidates.push_back(text);
  for (std::string_view c : candidates) {
    if (auto v = parse_object(text_trim(c))) return v;
    if (auto v = text_json_object_span(c)) return v;
  }
  return std::nullopt;
}

std::string json_str_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::unexpected<ArgRefusal> arg_missing(std::string_view name) {
  return std::unexpected(ArgRefusal{"the request does not say `" + std::string(name) + "`"});
}

std::optional<int64_t> json_int64(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

std::optional<int64_t> int64_field(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  return json_int64(*it);
}

bool text_has_control(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

namespace {

std::unexpected<ArgRefusal> arg_control_refused(std::string_view key) {
  return std::unexpected(ArgRefusal{"`" + std::string(key) + "` may not hold a control character"});
}

// The text under `key`, or the missing-argument refusal.
ArgResult<std::string> arg_text_of(const Json& args, std::string_view key) {
  if (!args.is_object()) return arg_missing(key);
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_string()) return arg_missing(key);
  return it->get<std::string>();
}

}  // namespace

ArgResult<std::string> arg_name(const Json& args, std::string_view key) {
  auto text = arg_text_of(args, key);
  if (!text) return text;
  // White space around a name is trimmed where it is used; inside it, no control.
  if (text_has_control(text_trim(*text))) return arg_control_refused(key);
  return text;
}

ArgResult<std::string> folder_path_normal(std::string_view path, std::string_view key) {
  // A NUL would cut the path short for the file system while the whole text is stored.
  if (text_has_control(path)) return arg_control_refused(key);
  // Only an absolute path names one folder; a relative one would be read against the
  // engine's own working folder.
  if (path.empty() || path.front() != '/') return std::unexpected(ArgRefusal{"not a folder: " + std::string(path)});
  std::vector<std::string_view> steps;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    std::string_view step = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (step == "..") {
      if (!steps.empty()) steps.pop_back();
    } else if (!step.empty() && step != ".") {
      steps.push_back(step);
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  std::string out;
  for (std::string_view step : steps) {
    out += '/';
    out += step;
  }
  return out.empty() ? std::string("/") : out;
}

ArgResult<std::string> arg_folder(const Json& args, std::string_view key) {
  auto text = arg_text_of(args, key);
  if (!text) return text;
  return folder_path_normal(text_trim(*text), key);
}

ArgResult<int64_t> json_arg_id(const Json& args) {
  auto id = int64_field(args, "id");
  if (!id) return arg_missing("id");
  return *id;
}

ArgResult<ProjectRef> request_project_ref(const Json& args) {
  auto id = int64_field(args, "project_id");
  if (!id) return arg_missing("project_id");
  return ProjectRef{json_str_field(args, "computer"), *id};
}

}  // namespace tv
