// fake-claude: a stand-in for the Claude Code program in stream-JSON mode, for tests that
// need exact, repeatable lines and misbehaviour on cue. It records how it was started and
// what it was sent, and answers from a script.
//
// Environment:
//   FAKE_CLAUDE_LOG     folder for the records (made when missing):
//                         argv.json    the arguments after the program name (JSON array)
//                         env.json     the environment (JSON object)
//                         cwd.txt      the working folder
//                         pid.txt      the process id
//                         stdin.jsonl  every line read from standard input, appended as read
//                         events.txt   "start", "term" (each SIGTERM while ignoring it),
//                                      "eof", "exit <code>", appended as they happen
//                       The first four are rewritten by every start; the others grow.
//   FAKE_CLAUDE_SCRIPT  the script file. Without it: no output, exit 0 at end of input.
//   `--version` as the first argument prints FAKE_CLAUDE_VERSION (default
//   "2.1.349 (Claude Code)") and exits 0 without reading the script.
//
// Script: one command per line; blank lines and lines starting with '#' are skipped.
//   print TEXT     writes TEXT and a line end to standard output
//   stderr TEXT    the same to standard error
//   sleep MS       waits MS milliseconds (reading nothing meanwhile)
//   exit CODE      ends now with that exit code
//   ignore-term    from now on SIGTERM only adds "term" to events.txt
//   shell TEXT     runs TEXT with /bin/sh -c (standard input from /dev/null) and appends
//                  what it printed, then "exit <code>", to shell.txt in the records folder
//   on TEXT        starts a block run once, for the next input line that contains TEXT
//   always TEXT    starts a block run for every input line that contains TEXT
//   eof            starts the block run at the end of input
// TEXT "*" in `on`/`always` matches any line. Commands before the first block run at start.
// Each input line runs the first block in file order that matches it and (for `on`) has
// not run yet; a line no block matches runs nothing. After the end of input (and its
// block) the program exits 0.
// In print/stderr TEXT, {{path}} is replaced by the value at that dotted path in the input
// line being answered (JSON), e.g. {{request_id}} or {{request.subtype}}: a string as its
// JSON-escaped content without quotes, anything else as JSON; nothing when absent.
// {{n}} is the number of that input line (1 for the first).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

// The prefix of the variables the program reads; the Codex stand-in is this same program
// built with "FAKE_CODEX".
#ifndef FAKE_ENV_PREFIX
#define FAKE_ENV_PREFIX "FAKE_CLAUDE"
#endif

namespace {

using nlohmann::json;

std::string g_log;             // the records folder; empty: record nothing
int g_events_fd = -1;          // events.txt, kept open for the signal handler

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void event(std::string_view what) {
  if (g_events_fd < 0) return;
  std::string line(what);
  line += '\n';
  write_all(g_events_fd, line);
}

void on_term(int) {
  static const char kTerm[] = "term\n";
  if (g_events_fd >= 0) (void)!::write(g_events_fd, kTerm, sizeof kTerm - 1);
}

[[noreturn]] void finish(int code) {
  event("exit " + std::to_string(code));
  std::_Exit(code);
}

// Writes a record file whole: a temp file renamed over the old one, so a test never
// reads half of it.
void record(const std::string& name, const std::string& content) {
  if (g_log.empty()) return;
  std::string path = g_log + "/" + name;
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::rename(temp.c_str(), path.c_str());
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void start_records(int argc, char** argv) {
  const char* log = std::getenv(FAKE_ENV_PREFIX "_LOG");
  if (!log || !*log) return;
  g_log = log;
  ::mkdir(g_log.c_str(), 0700);
  json args = json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  json env = json::object();
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  char cwd[4096];
  record("argv.json", dump(args));
  record("env.json", dump(env));
  record("cwd.txt", ::getcwd(cwd, sizeof cwd) ? cwd : "");
  record("pid.txt", std::to_string(::getpid()));
  g_events_fd = ::open((g_log + "/events.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  event("start");
}

void record_input(const std::string& line) {
  if (g_log.empty()) return;
  int fd = ::open((g_log + "/stdin.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, line + "\n");
  ::close(fd);
}

struct Command {
  std::string verb;
  std::string text;
};

struct Block {
  enum Kind { kStart, kOnce, kAlways, kEof } kind = kStart;
  std::string pattern;
  std::vector<Command> commands;
  bool used = false;
};

std::vector<Block> read_script() {
  std::vector<Block> blocks(1);  // the start block
  const char* path = std::getenv(FAKE_ENV_PREFIX "_SCRIPT");
  if (!path || !*path) return blocks;
  std::ifstream in(path);
  if (!in) {
    write_all(2, std::string("fake-claude: cannot read the script ") + path + "\n");
    finish(2);
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    auto space = line.find(' ');
    std::string verb = line.substr(0, space);
    std::string text = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "on" || verb == "always") {
      blocks.push_back({verb == "on" ? Block::kOnce : Block::kAlways, text, {}, false});
    } else if (verb == "eof") {
      blocks.push_back({Block::kEof, "", {}, false});
    } else if (verb == "print" || verb == "stderr" || verb == "sleep" || verb == "exit" || verb == "ignore-term" ||
               verb == "shell") {
      blocks.back().commands.push_back({verb, text});
    } else {
      write_all(2, "fake-claude: unknown command on script line " + std::to_string(number) + ": " + line + "\n");
      finish(2);
    }
  }
  return blocks;
}

// The value at a dotted path of the input line, as text to put inside a JSON string.
std::string field(const json& input, const std::string& path) {
  const json* at = &input;
  std::stringstream parts(path);
  std::string key;
  while (std::getline(parts, key, '.')) {
    if (!at->is_object() || !at->contains(key)) return "";
    at = &(*at)[key];
  }
  std::string text = dump(*at);
  if (at->is_string()) text = text.substr(1, text.size() - 2);
  return text;
}

std::string fill(const std::string& text, const json& input, int n) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    auto open = text.find("{{", pos);
    auto close = open == std::string::npos ? open : text.find("}}", open + 2);
    if (close == std::string::npos) break;
    out.append(text, pos, open - pos);
    std::string name = text.substr(open + 2, close - open - 2);
    out += name == "n" ? std::to_string(n) : field(input, name);
    pos = close + 2;
  }
  out.append(text, pos);
  return out;
}

void sleep_ms(long ms) {
  // SIGTERM may interrupt the wait while it is ignored; sleep the rest.
  timespec left{ms / 1000, (ms % 1000) * 1000000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Runs a shell command as the agent's shell tool would; its output goes to the records.
void shell_run(const std::string& command) {
  std::string output;
  int code = -1;
  if (FILE* pipe = ::popen((command + " </dev/null 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, got);
    const int status = ::pclose(pipe);
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  if (g_log.empty()) return;
  int fd = ::open((g_log + "/shell.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, output + "exit " + std::to_string(code) + "\n");
  ::close(fd);
}

void run(const Block& block, const json& input, int n) {
  for (const auto& c : block.commands) {
    if (c.verb == "print") {
      write_all(1, fill(c.text, input, n) + "\n");
    } else if (c.verb == "stderr") {
      write_all(2, fill(c.text, input, n) + "\n");
    } else if (c.verb == "sleep") {
      sleep_ms(std::atol(c.text.c_str()));
    } else if (c.verb == "exit") {
      finish(std::atoi(c.text.c_str()));
    } else if (c.verb == "shell") {
      shell_run(fill(c.text, input, n));
    } else if (c.verb == "ignore-term") {
      struct sigaction sa {};
      sa.sa_handler = on_term;
      sa.sa_flags = SA_RESTART;
      sigemptyset(&sa.sa_mask);
      ::sigaction(SIGTERM, &sa, nullptr);
    }
  }
}

bool matches(const Block& b, const std::string& line) {
  if (b.kind != Block::kOnce && b.kind != Block::kAlways) return false;
  if (b.kind == Block::kOnce && b.used) return false;
  return b.pattern == "*" || line.find(b.pattern) != std::string::npos;
}

void answer(std::vector<Block>& blocks, const std::string& line, int n) {
  record_input(line);
  for (auto& b : blocks) {
    if (!matches(b, line)) continue;
    b.used = true;
    json input = json::parse(line, nullptr, false);
    run(b, input, n);
    return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  start_records(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    const char* v = std::getenv(FAKE_ENV_PREFIX "_VERSION");
    write_all(1, std::string(v ? v : "2.1.349 (Claude Code)") + "\n");
    finish(0);
  }
  auto blocks = read_script();
  run(blocks.front(), json(), 0);

  std::string buffer;
  int n = 0;
  char chunk[65536];
  for (;;) {
    ssize_t got = ::read(0, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    buffer.append(chunk, static_cast<size_t>(got));
    for (auto at = buffer.find('\n'); at != std::string::npos; at = buffer.find('\n')) {
      std::string line = buffer.substr(0, at);
      buffer.erase(0, at + 1);
      answer(blocks, line, ++n);
    }
  }
  if (!buffer.empty()) answer(blocks, buffer, ++n);
  event("eof");
  for (auto& b : blocks)
    if (b.kind == Block::kEof) run(b, json(), n);
  finish(0);
}
