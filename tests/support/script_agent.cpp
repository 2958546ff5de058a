// A scripted stand-in for an agent program.
#include "tests/support/script_agent.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tv::test {

namespace {

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string file_or_empty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::optional<uint32_t> pid_in(const std::string& path) {
  const std::string text = file_or_empty(path);
  if (text.empty()) return std::nullopt;
  return static_cast<uint32_t>(std::stoul(text));
}

}  // namespace

ScriptAgent::ScriptAgent(const std::string& folder, const std::string& name)
    : dir_(folder + "/" + name + ".records"), program_(folder + "/" + name) {
  std::filesystem::create_directories(dir_);
  write();
}

void ScriptAgent::out(const std::vector<std::string>& lines) {
  out_ = lines;
  write();
}
void ScriptAgent::out_for(const std::string& arg, const std::vector<std::string>& lines) {
  out_for_.emplace_back(arg, lines);
  write();
}
void ScriptAgent::err(const std::vector<std::string>& lines) {
  err_ = lines;
  write();
}
void ScriptAgent::exit_code(int code) {
  code_ = code;
  write();
}
void ScriptAgent::input(Input mode) {
  input_ = mode;
  write();
}
void ScriptAgent::hang(bool on) {
  hang_ = on;
  write();
}

void ScriptAgent::write() {
  const std::string d = shell_quote(dir_);
  std::string s = "#!/bin/bash\n";
  s += "echo $$ > " + d + "/pid\n";
  s += "echo x >> " + d + "/runs\n";
  s += "printf '%s\\0' \"$@\" > " + d + "/args\n";
  s += "env -0 > " + d + "/env\n";
  if (input_ == Input::line) s += "IFS= read -r line; printf '%s\\n' \"$line\" > " + d + "/stdin\n";
  if (input_ == Input::all) s += "cat > " + d + "/stdin\n";
  for (const std::string& l : err_) s += "printf '%s\\n' " + shell_quote(l) + " >&2\n";
  for (const auto& [arg, lines] : out_for_) {
    s += "for a in \"$@\"; do if [ \"$a\" = " + shell_quote(arg) + " ]; then\n";
    for (const std::string& l : lines) s += "printf '%s\\n' " + shell_quote(l) + "\n";
    s += "exit 0; fi; done\n";
  }
  for (const std::string& l : out_) s += "printf '%s\\n' " + shell_quote(l) + "\n";
  if (hang_) s += "sleep 600 &\necho $! > " + d + "/child\nwait\n";
  s += "exit " + std::to_string(code_) + "\n";
  const std::string temp = program_ + ".new";
  write_file(temp, s);
  ::chmod(temp.c_str(), 0755);
  std::filesystem::rename(temp, program_);
}

std::vector<std::string> ScriptAgent::args() const { return split_nul(file_or_empty(dir_ + "/args")); }

std::map<std::string, std::string> ScriptAgent::env() const {
  std::map<std::string, std::string> out;
  for (const std::string& entry : split_nul(file_or_empty(dir_ + "/env"))) {
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

std::string ScriptAgent::stdin_text() const { return file_or_empty(dir_ + "/stdin"); }

int ScriptAgent::runs() const {
  const std::string text = file_or_empty(dir_ + "/runs");
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

std::optional<uint32_t> ScriptAgent::pid() const { return pid_in(dir_ + "/pid"); }
std::optional<uint32_t> ScriptAgent::child_pid() const { return pid_in(dir_ + "/child"); }

bool process_gone(uint32_t pid) {
  const std::string stat = file_or_empty("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool process_gone_within(uint32_t pid, std::chrono::milliseconds limit) {
  return wait_until([pid] { return process_gone(pid); }, limit);
}

}  // namespace tv::test
