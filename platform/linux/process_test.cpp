#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tv::platform {
namespace {

using namespace std::chrono_literals;

using test::alive;
using test::gone_within;
using test::proc_state;

std::string read_all(const UniqueFd& fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = fd.read_some(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Reads one line (up to "\n") from the pipe, byte by byte, so the pipe stays usable.
std::string read_line(const UniqueFd& fd) {
  std::string out;
  char c;
  while (true) {
    auto n = fd.read_some(&c, 1);
    if (!n || *n == 0 || c == '\n') return out;
    out.push_back(c);
  }
}

SpawnRequest request(std::vector<std::string> argv, std::string folder = "/") {
  SpawnRequest r;
  r.program = argv.at(0);
  r.argv = std::move(argv);
  r.folder = std::move(folder);
  r.env = {"PATH=/usr/bin:/bin", "TV_PROBE=yes"};
  return r;
}

TEST(ProcessSpawn, RunsWithArgvFolderAndEnvironmentOnly) {
  test::TempDir dir;
  auto s = process_spawn(request({"/bin/sh", "-c", "pwd -P; echo \"$1|$TV_PROBE|${HOME-none}\"", "sh", "a b;c"},
                                 dir.path()));
  ASSERT_TRUE(s) << s.error().display();
  s->input.reset();
  std::string real = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(read_all(s->output), real + "\na b;c|yes|none\n");
  ProcessExit exit = s->watch.wait();
  EXPECT_TRUE(exit.known);
  EXPECT_EQ(exit.code, 0);
}

TEST(ProcessSpawn, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    int32_t code;
  } cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"kill -9 $$", 128 + 9}, {"kill -15 $$", 128 + 15}};
  for (const Case& c : cases) {
    auto s = process_spawn(request({"/bin/sh", "-c", c.script}));
    ASSERT_TRUE(s) << s.error().display();
    ProcessExit exit = s->watch.wait();
    EXPECT_TRUE(exit.known) << c.script;
    EXPECT_EQ(exit.code, c.code) << c.script;
  }
}

TEST(ProcessSpawn, FailedExecGivesTheSystemReason) {
  auto s = process_spawn(request({"/no/such/program"}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "No such file or directory");
  auto f = process_spawn(request({"/bin/true"}, "/no/such/folder"));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().display(), "No such file or directory");
}

TEST(ProcessSpawn, NulBytesAreRefused) {
  auto s = process_spawn(request({"/bin/echo", std::string("a\0b", 3)}));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().display().find("NUL"), std::string::npos);
}

TEST(ProcessSpawn, ChildLeadsItsOwnGroup) {
  auto s = process_spawn(request({"/bin/sleep", "100"}));
  ASSERT_TRUE(s);
  EXPECT_NE(getpgid(static_cast<pid_t>(s->pid)), getpgid(0));
  EXPECT_EQ(getpgid(static_cast<pid_t>(s->pid)), static_cast<pid_t>(s->pid));
  EXPECT_EQ(s->job.pid(), s->pid);
}

TEST(ProcessSpawn, SignalsAreDefaultAndStrayDescriptorsStayBehind) {
  sigpipe_ignore();
  // A descriptor opened without close-on-exec, as some libraries do.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  auto s = process_spawn(request(
      {"/bin/sh", "-c", "grep '^SigIgn' /proc/self/status; readlink /proc/$$/fd/" + std::to_string(stray) + " || echo closed"}));
  ::close(stray);
  ASSERT_TRUE(s);
  std::string out = read_all(s->output);
  EXPECT_NE(out.find("closed"), std::string::npos) << out;
  // grep's own status: SIGPIPE (13) is bit 12 of the ignored-signal mask.
  size_t tab = out.find('\t');
  ASSERT_NE(tab, std::string::npos) << out;
  uint64_t ignored = std::stoull(out.substr(tab + 1, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << 12), 0u) << out;
}

TEST(ProcessSpawn, ChildOutlivesTheThreadThatAskedForIt) {
  // The death signal belongs to the forking thread; a short-lived caller must not end it.
  uint32_t pid = 0;
  Result<Spawned> s;
  std::thread([&] { s = process_spawn(request({"/bin/sleep", "100"})); }).join();
  ASSERT_TRUE(s);
  pid = s->pid;
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(alive(pid));
}

TEST(JobDrop, EndsGroupAndDescendantThatLeftIt) {
  auto s = process_spawn(request({"/bin/sh", "-c", "sleep 100 & echo $!; setsid sleep 100 & echo $!; wait"}));
  ASSERT_TRUE(s);
  uint32_t in_group = static_cast<uint32_t>(std::stoul(read_line(s->output)));
  uint32_t left = static_cast<uint32_t>(std::stoul(read_line(s->output)));
  // setsid may need a moment to leave the group; the walk finds it either way.
  auto list = s->job.processes();
  ASSERT_GE(list.size(), 3u);
  EXPECT_EQ(list[0].pid, s->pid);
  auto has = [&](uint32_t pid) {
    return std::any_of(list.begin(), list.end(), [&](const JobProcess& p) { return p.pid == pid; });
  };
  EXPECT_TRUE(has(in_group));
  EXPECT_TRUE(has(left));
  uint32_t leader = s->pid;
  s->job = Job();
  EXPECT_TRUE(gone_within(in_group, 1s));
  EXPECT_TRUE(gone_within(left, 1s));
  EXPECT_TRUE(gone_within(leader, 1s));
}

TEST(JobTerminate, EndsEverythingAndLeavesAnEmptyList) {
  auto s = process_spawn(request({"/bin/sh", "-c", "sleep 100 & echo $!; wait"}));
  ASSERT_TRUE(s);
  uint32_t child = static_cast<uint32_t>(std::stoul(read_line(s->output)));
  // The shell may not have replaced its copy with sleep yet when it printed the pid.
  std::vector<JobProcess> names;
  test::wait_until(
      [&] {
        names = s->job.processes();
        return names.size() == 2 && names[1].name == "sleep";
      },
      1s);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].pid, s->pid);
  EXPECT_EQ(names[1].pid, child);
  EXPECT_EQ(names[1].name, "sleep");
  ASSERT_TRUE(s->job.terminate());
  ProcessExit exit = s->watch.wait();
  EXPECT_TRUE(exit.known);
  EXPECT_EQ(exit.code, 128 + SIGKILL);
  EXPECT_TRUE(gone_within(child, 1s));
  EXPECT_TRUE(s->job.processes().empty());
  // Ending an empty job again is no failure.
  EXPECT_TRUE(s->job.terminate());
}

TEST(JobCpu, CountsProcessorTimeOfTheJob) {
  auto s = process_spawn(request({"/bin/sh", "-c", "i=0; while [ $i -lt 400000 ]; do i=$((i+1)); done; echo done; sleep 100"}));
  ASSERT_TRUE(s);
  EXPECT_EQ(read_line(s->output), "done");
  EXPECT_GT(s->job.cpu_time().count(), 0);
  EXPECT_EQ(Job().cpu_time().count(), 0);
}

TEST(ProcessEnvironment, PairsOfThisProcess) {
  ::setenv("TV_PAIR_PROBE", "a=b", 1);
  auto pairs = environment_pairs();
  ::unsetenv("TV_PAIR_PROBE");
  auto it = std::find_if(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == "TV_PAIR_PROBE"; });
  ASSERT_NE(it, pairs.end());
  EXPECT_EQ(it->second, "a=b");
}

}  // namespace
}  // namespace tv::platform
