// Helper command lines, helper files and brief files.
#include "engine/run/helper_request.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include "engine/base/files.h"
#include "engine/base/sha256.h"
#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/hook_program/helper.h"
#include "engine/permit/shell/words.h"

namespace tv {

namespace {

constexpr std::string_view kHelperVerbWords[] = {"open", "list", "result", "tell", "paint"};
constexpr int64_t kBriefNameMost = 80;
constexpr int64_t kBriefBodyMost = 200000;
constexpr int64_t kRequestShownMost = 4000;

bool command_char_forbidden(char32_t c) {
  switch (c) {
    case U'&': case U'(': case U')': case U'*': case U';': case U'<':
    case U'>': case U'?': case U'{': case U'|': case U'}':
      return true;
    default:
      return false;
  }
}

// The words of a command line; none when a character makes it no plain command.
std::optional<std::vector<std::string>> command_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool quoted_part = false;  // the current word held a quoted part
  char32_t quote = 0;        // the open quote mark, 0 outside quotes
  size_t i = 0;
  while (i < text.size()) {
    const char32_t c = utf8_step(text, i);
    if (quote) {
      if (c == quote) quote = 0;
      else utf8_append(word, c);
      continue;
    }
    if (is_white_space(c)) {
      if (!word.empty() || quoted_part) words.push_back(std::move(word));
      word.clear();
      quoted_part = false;
      continue;
    }
    if (c == U'"' || c == U'\'') {
      quote = c;
      quoted_part = true;
      continue;
    }
    if (command_char_forbidden(c)) return std::nullopt;
    if (c == U'~' && word.empty() && !quoted_part) return std::nullopt;
    utf8_append(word, c);
  }
  if (quote) return std::nullopt;
  if (!word.empty() || quoted_part) words.push_back(std::move(word));
  return words;
}

bool brief_strip_char(char32_t c) { return c == U'"' || c == U'\'' || c == U'<' || c == U'>' || c == 0xAB || c == 0xBB; }

// A header value: trimmed, quote marks and brackets taken off both ends, trimmed again.
std::string brief_value(std::string_view raw) {
  std::u32string v = utf8_decode(text_trim(raw));
  size_t a = 0, b = v.size();
  while (a < b && brief_strip_char(v[a])) ++a;
  while (b > a && brief_strip_char(v[b - 1])) --b;
  return std::string(text_trim(utf8_encode(v.substr(a, b - a))));
}

bool has_white_space(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (is_white_space(utf8_step(text, i))) return true;
  }
  return false;
}

// The check of a `model` or `effort` value: one word of at most 80 characters.
std::optional<BriefProblem> one_word_check(const std::optional<std::string>& value, std::string_view key) {
  if (!value || (utf8_char_count(*value) <= kBriefNameMost && !has_white_space(*value))) return std::nullopt;
  return BriefProblem{"`" + std::string(key) + ":` is one word, as the CLI names it; leave the line out to get your own"};
}

std::optional<std::string> brief_cli(std::string_view value) {
  const std::string v = unicode_lower(value);
  if (v == "grok" || v == "codex") return v;
  if (v == "claude" || v == "claude code" || v == "claude-code") return std::string("claude");
  return std::nullopt;
}

void utf16_append(std::string& out, char32_t c, bool little) {
  auto unit = [&](char16_t u) {
    if (little) {
      out += static_cast<char>(u & 0xFF);
      out += static_cast<char>(u >> 8);
    } else {
      out += static_cast<char>(u >> 8);
      out += static_cast<char>(u & 0xFF);
    }
  };
  if (c >= 0x10000) {
    c -= 0x10000;
    unit(static_cast<char16_t>(0xD800 + (c >> 10)));
    unit(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  } else {
    unit(static_cast<char16_t>(c));
  }
}

}  // namespace

std::optional<HelperCommand> helper_command_parse(std::string_view line) {
  std::string_view text = text_trim(line);
  if (text.empty()) return std::nullopt;
  if (text.starts_with("& ")) {
    text = text_trim(text.substr(2));
    if (text.empty()) return std::nullopt;
  }
  if (text.find_first_of("\n\r$%`") != std::string_view::npos) return std::nullopt;
  auto words = command_words(text);
  if (!words || words->size() < 2) return std::nullopt;
  const std::string program = unicode_lower((*words)[0]);
  if (program != "tollivane-helper" && program != "tollivane-helper.cmd") return std::nullopt;
  const std::string& verb = (*words)[1];
  bool known = false;
  for (std::string_view v : kHelperVerbWords) known = known || verb == v;
  if (!known) return std::nullopt;
  return HelperCommand{verb, std::vector<std::string>(words->begin() + 2, words->end())};
}

std::optional<std::string> helper_file_path(std::string_view word, std::string_view working_folder) {
  std::string path(text_trim(word));
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.starts_with("/tmp/")) {
    std::error_code ec;
    std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    return (temp / path.substr(5)).string();
  }
  return shell_arg_to_path(path, working_folder);
}

std::variant<std::string, BriefProblem> helper_file_text(std::string_view bytes) {
  auto text = check_written_file_text(bytes);
  if (auto* why = std::get_if<WrittenFileReason>(&text)) return BriefProblem{why->reason};
  return std::get<std::string>(std::move(text));
}

std::variant<BriefFile, BriefProblem> brief_file_parse(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  size_t at = text.find_first_not_of(" \t\n");
  if (at == std::string::npos) at = text.size();

  BriefFile brief;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = std::string_view(text).substr(at, end - at);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) break;
    const std::string key = unicode_lower(text_trim(line.substr(0, colon)));
    const std::string value = brief_value(line.substr(colon + 1));
    if (key == "name" && brief.name.empty()) {
      brief.name = value;
    } else if (key == "cli" && !brief.cli) {
      if (!value.empty()) {
        brief.cli = brief_cli(value);
        if (!brief.cli) return BriefProblem{"`cli: " + value + "` is none of claude, codex, grok"};
      }
    } else if (key == "model" && !brief.model) {
      if (!value.empty()) brief.model = value;
    } else if (key == "effort" && !brief.effort) {
      if (!value.empty()) brief.effort = value;
    } else {
      break;
    }
    at = end < text.size() ? end + 1 : end;
  }
  brief.body = std::string(text_trim(std::string_view(text).substr(std::min(at, text.size()))));

  if (brief.name.empty())
    return BriefProblem{
        "the brief file must begin with a line `name: <a short name for the person's list>`, then an empty line, "
        "then the brief"};
  if (utf8_char_count(brief.name) > kBriefNameMost)
    return BriefProblem{"the name is too long for a list: give two to five words"};
  if (auto p = one_word_check(brief.model, "model")) return *p;
  if (auto p = one_word_check(brief.effort, "effort")) return *p;
  if (brief.body.empty())
    return BriefProblem{"the brief is empty: after the header comes an empty line, then what the helper is to do"};
  if (utf8_char_count(brief.body) > kBriefBodyMost) return BriefProblem{std::string(kBriefTooLong)};
  return brief;
}

std::optional<Json> helper_request_parse(std::string_view tool, const Json& input, std::string_view working_folder) {
  if (tool != "Bash" && tool != "PowerShell") return std::nullopt;
  if (!input.is_object()) return std::nullopt;
  auto command = input.find("command");
  if (command == input.end() || !command->is_string()) return std::nullopt;
  auto parsed = helper_command_parse(command->get_ref<const std::string&>());
  if (!parsed) return std::nullopt;

  Json out = Json::object();
  out["verb"] = parsed->verb;
  if (parsed->verb != "open" && parsed->verb != "tell" && parsed->verb != "paint") return out;
  if (parsed->args.empty()) return std::nullopt;
  const std::string& file = parsed->args.back();
  out["file"] = file;
  if (parsed->verb == "tell") {
    auto number = signed_decimal_parse(parsed->args.front());
    out["helper"] = number ? Json(*number) : Json(nullptr);
  }

  auto path = helper_file_path(file, working_folder);
  if (!path) return out;
  // A plain file only: a pipe would hold the gate, a huge file its memory.
  auto bytes = plain_file_read(*path, kHelperFileMost);
  if (!bytes) {
    if (bytes.error().kind == FileProblem::Kind::too_big) out["problem"] = std::string(kBriefTooLong);
    return out;
  }
  if (!*bytes) return out;
  out["sha"] = bytes_sha256_hex(**bytes);
  auto text = helper_file_text(**bytes);
  if (auto* problem = std::get_if<BriefProblem>(&text)) {
    out["problem"] = problem->text;
    return out;
  }
  const std::string& decoded = std::get<std::string>(text);
  auto opt_json = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  std::string shown;
  if (parsed->verb == "open") {
    auto brief = brief_file_parse(decoded);
    if (auto* problem = std::get_if<BriefProblem>(&brief)) {
      out["problem"] = problem->text;
      return out;
    }
    const BriefFile& b = std::get<BriefFile>(brief);
    out["name"] = b.name;
    out["cli"] = opt_json(b.cli);
    out["model"] = opt_json(b.model);
    out["effort"] = opt_json(b.effort);
    shown = b.body;
  } else {
    shown = std::string(text_trim(decoded));
  }
  out["chars"] = utf8_char_count(shown);
  out["brief"] = utf8_first_chars(shown, kRequestShownMost);
  return out;
}

bool helper_text_has_sha(std::string_view text, std::string_view sha) {
  if (bytes_sha256_hex(text) == sha) return true;
  if (bytes_sha256_hex("\xEF\xBB\xBF" + std::string(text)) == sha) return true;
  for (bool little : {true, false}) {
    std::string bytes = little ? "\xFF\xFE" : "\xFE\xFF";
    size_t i = 0;
    while (i < text.size()) utf16_append(bytes, utf8_step(text, i), little);
    if (bytes_sha256_hex(bytes) == sha) return true;
  }
  return false;
}

}  // namespace tv
