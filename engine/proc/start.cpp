// The start command of a child program: checks, program kinds and the environment.
#include "engine/proc/start.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/base/files.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace tv {

namespace {

ProgramStartError refusal(ProgramStartError::Kind kind, const std::string& path, std::string reason = {}) {
  return ProgramStartError{kind, path, std::move(reason)};
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The extension as the name shows it: after the last dot, unless that dot is the first
// character (".profile") or there is none.
std::string extension_of(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  if (name.empty() || name == "..") return {};
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

std::string absolute_of(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  return ec ? path : p.string();
}

}  // namespace

std::string program_start_error_fmt(const ProgramStartError& error) {
  using K = ProgramStartError::Kind;
  switch (error.kind) {
    case K::program_missing: return "program not found: " + error.path;
    case K::not_executable: return "not a program Linux can run (the file is not executable): " + error.path;
    case K::other_kind: return "not a kind of program the studio starts: " + error.path;
    case K::folder_missing: return "working folder not found: " + error.path;
    case K::start_failed: break;
  }
  return "could not start " + error.path + ": " + error.reason;
}

std::expected<ProgramKind, ProgramStartError> program_kind_of(const std::string& path) {
  using K = ProgramStartError::Kind;
  std::error_code ec;
  fs::file_status st = has_nul(path) ? fs::file_status() : fs::status(path, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return std::unexpected(refusal(K::program_missing, path));
  if (extension_of(path) == "ps1") return ProgramKind::powershell_script;
  // Reading a pipe or a device to find its kind could block or consume it.
  if (!fs::is_regular_file(st)) return std::unexpected(refusal(K::other_kind, path));
  if (!platform::file_executable(path)) return std::unexpected(refusal(K::not_executable, path));
  std::ifstream in(path, std::ios::binary);
  // Execute-only files cannot be read; the system decides when it runs them.
  if (!in) return ProgramKind::program;
  char head[4] = {};
  in.read(head, sizeof head);
  std::string_view magic(head, static_cast<size_t>(in.gcount()));
  if (magic == std::string_view("\x7f" "ELF", 4)) return ProgramKind::program;
  if (magic.starts_with("#!")) return ProgramKind::script;
  return std::unexpected(refusal(K::other_kind, path));
}

Result<std::vector<EnvPair>> process_user_environment() { return platform::environment_pairs(); }

void command_env_apply(ChildCommand& command, const std::vector<EnvPair>& pairs) {
  for (const auto& [name, value] : pairs) {
    auto it = std::find_if(command.env.begin(), command.env.end(), [&](const EnvPair& e) { return e.first == name; });
    if (it != command.env.end())
      it->second = value;
    else
      command.env.emplace_back(name, value);
  }
}

std::string powershell_program_find() {
  const char* path = std::getenv("PATH");
  return path_program_find(path ? path : "", "pwsh");
}

std::expected<ChildCommand, ProgramStartError> child_command_build(const ChildProgram& request) {
  using K = ProgramStartError::Kind;
  std::error_code ec;
  fs::file_status prog = has_nul(request.program) ? fs::file_status() : fs::status(request.program, ec);
  if (ec || !fs::exists(prog) || fs::is_directory(prog))
    return std::unexpected(refusal(K::program_missing, request.program));
  fs::file_status dir = has_nul(request.folder) ? fs::file_status() : fs::status(request.folder, ec);
  if (ec || !fs::is_directory(dir)) return std::unexpected(refusal(K::folder_missing, request.folder));
  auto kind = program_kind_of(request.program);
  if (!kind) return std::unexpected(kind.error());

  // A NUL byte would silently cut the text the program receives.
  for (const auto& a : request.args)
    if (has_nul(a)) return std::unexpected(refusal(K::start_failed, request.program, "an argument holds a NUL byte"));
  for (const auto& [name, value] : request.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name))
      return std::unexpected(
          refusal(K::start_failed, request.program, "not a valid environment variable name: " + name));
    if (has_nul(value))
      return std::unexpected(
          refusal(K::start_failed, request.program, "the value of " + name + " holds a NUL byte"));
  }

  ChildCommand cmd;
  if (*kind == ProgramKind::powershell_script) {
    cmd.program = powershell_program_find();
    if (cmd.program.empty())
      return std::unexpected(refusal(K::start_failed, request.program, "PowerShell (pwsh) was not found"));
    cmd.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", absolute_of(request.program)};
  } else {
    // Absolute, because the child changes to its working folder before it runs the program.
    cmd.program = absolute_of(request.program);
  }
  cmd.args.insert(cmd.args.end(), request.args.begin(), request.args.end());
  cmd.folder = absolute_of(request.folder);

  auto user = process_user_environment();
  command_env_apply(cmd, user ? *user : platform::environment_pairs());
  command_env_apply(cmd, request.env);
  std::erase_if(cmd.env, [&](const EnvPair& e) {
    return std::find(request.env_remove.begin(), request.env_remove.end(), e.first) != request.env_remove.end();
  });
  return cmd;
}

}  // namespace tv
