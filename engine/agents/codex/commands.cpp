// Codex commands and changes as tool calls; see commands.h.
#include "engine/agents/codex/commands.h"

#include <nlohmann/json.hpp>

#include <array>

#include "engine/base/text.h"

namespace tv {

namespace {

char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower_text(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

bool shell_word_plain(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The program name of a first word: after its last slash or backslash, lower case, without
// trailing ".exe".
std::string program_base_name(std::string_view word) {
  size_t cut = word.find_last_of("/\\");
  std::string name = ascii_lower_text(cut == std::string_view::npos ? word : word.substr(cut + 1));
  while (name.size() >= 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

}  // namespace

std::optional<std::vector<std::string>> shell_words_split(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
      ++i;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(line.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        const char d = line[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < line.size() && std::string_view("$`\"\\\n").find(line[i + 1]) != std::string_view::npos) {
          word += line[i + 1];
          i += 2;
          continue;
        }
        word += d;
        ++i;
      }
      if (!closed) return std::nullopt;
    } else if (c == '\\') {
      if (i + 1 >= line.size()) return std::nullopt;
      word += line[i + 1];
      i += 2;
    } else {
      word += c;
      ++i;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::optional<std::string> shell_word_quote(std::string_view word) {
  if (word.find('\0') != std::string_view::npos) return std::nullopt;
  if (shell_word_plain(word)) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string codex_command_text(const Json& command) {
  if (command.is_string()) return command.get<std::string>();
  if (!command.is_array()) return {};
  std::string out;
  for (size_t i = 0; i < command.size(); ++i) {
    if (!command[i].is_string()) return {};
    auto quoted = shell_word_quote(command[i].get_ref<const std::string&>());
    if (!quoted) return {};
    if (i) out += ' ';
    out += *quoted;
  }
  return out;
}

CommandShape codex_command_shape(std::string_view line) {
  if (text_trim(line).empty()) return {"CodexCommand", ""};
  const CommandShape fallback{"PowerShell", std::string(line)};
  auto words = shell_words_split(line);
  if (!words || words->empty()) return fallback;
  const std::string name = program_base_name(words->front());
  std::string_view shell;
  if (name == "sh" || name == "zsh" || name == "bash" || name == "dash")
    shell = "Bash";
  else if (name == "pwsh" || name == "powershell")
    shell = "PowerShell";
  else
    return fallback;
  static constexpr std::array<std::string_view, 5> kRunFlags = {"-c", "-lc", "-ic", "-lic", "-command"};
  static constexpr std::array<std::string_view, 5> kValueFlags = {"-ep", "-executionpolicy", "-inputformat",
                                                                  "-outputformat", "-windowstyle"};
  for (size_t i = 1; i < words->size(); ++i) {
    const std::string w = ascii_lower_text((*words)[i]);
    if (w.empty()) return fallback;
    if (one_of(kRunFlags, w)) {
      std::string script;
      for (size_t j = i + 1; j < words->size(); ++j) {
        if (j > i + 1) script += ' ';
        script += (*words)[j];
      }
      if (text_trim(script).empty()) return fallback;
      return {shell, std::move(script)};
    }
    if (one_of(kValueFlags, w)) {
      ++i;
      continue;
    }
    if (w.front() == '-') continue;
    return fallback;
  }
  return fallback;
}

std::vector<std::string> codex_change_paths(const Json& changes) {
  std::vector<std::string> out;
  if (!changes.is_array()) return out;
  for (const Json& c : changes) {
    const Json& path = json_member(c, "path");
    if (path.is_string()) out.push_back(path.get<std::string>());
  }
  return out;
}

std::vector<std::pair<std::string, Json>> codex_file_changes_tools(const Json& changes) {
  std::vector<std::pair<std::string, Json>> out;
  if (!changes.is_array()) return out;
  for (const Json& change : changes) {
    const Json& p = json_member(change, "path");
    const std::string path = p.is_string() ? p.get<std::string>() : "";
    const Json& kind = json_member(change, "kind");
    const Json& diff = json_member(change, "diff");
    const Json& type = json_member(kind, "type");
    if (type == "delete") {
      std::string quoted;
      for (char c : path) quoted += c == '\'' ? std::string("''") : std::string(1, c);
      out.emplace_back("PowerShell", Json{{"command", "Remove-Item -LiteralPath '" + quoted + "'"}});
    } else if (type == "add") {
      Json input = Json::object();
      input["file_path"] = path;
      input["content"] = diff;
      out.emplace_back("Write", std::move(input));
    } else {
      Json input = Json::object();
      input["file_path"] = path;
      input["old_string"] = "";
      input["new_string"] = diff;
      out.emplace_back("Edit", std::move(input));
    }
    const Json& moved = json_member(kind, "move_path");
    if (moved.is_string() && !moved.get_ref<const std::string&>().empty()) {
      Json input = Json::object();
      input["file_path"] = moved;
      input["content"] = diff;
      out.emplace_back("Write", std::move(input));
    }
  }
  return out;
}

bool codex_elicitation_schema_plain(const Json& schema) {
  static constexpr std::array<std::string_view, 7> kKeys = {"type",       "title",       "$schema",
                                                            "required",   "properties",  "description",
                                                            "additionalProperties"};
  if (!schema.is_object()) return false;
  for (const auto& [key, value] : schema.items())
    if (!one_of(kKeys, key)) return false;
  return true;
}

}  // namespace tv
