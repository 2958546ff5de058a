// The LAN announcement's records (instance, host, TXT) and when it registers, replaces and
// withdraws them, over a recording registrar.
#include "engine/host/lan.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "engine/base/clock.h"
#include "platform/process.h"
#include "tests/support/line_program.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

TEST(LanRecord, InstanceAndHostNames) {
  struct Case {
    const char* given;
    const char* instance;
    const char* host;
  } cases[] = {
      {"my.laptop", "my laptop._tollivane._tcp.local", "my-laptop.local"},
      {"Office PC", "Office PC._tollivane._tcp.local", "Office-PC.local"},
      {"Dev Box.lan", "Dev Box lan._tollivane._tcp.local", "Dev-Box-lan.local"},
      {"", "._tollivane._tcp.local", ".local"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lan_instance_name(c.given), c.instance) << c.given;
    EXPECT_EQ(lan_host_name(c.given), c.host) << c.given;
  }
}

TEST(LanRecord, TxtHoldsIdVersionKindAndTimeInOrder) {
  auto studio = lan_record("my.laptop", "c-1", 4711, false, "Dev Box.lan", 1700000000123);
  EXPECT_EQ(studio.instance, "my laptop");
  EXPECT_EQ(studio.type, "_tollivane._tcp");
  EXPECT_EQ(studio.host, "Dev-Box-lan.local");
  EXPECT_EQ(studio.port, 4711);
  using Txt = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(studio.txt, (Txt{{"id", "c-1"}, {"v", "1"}, {"kind", "studio"}, {"at", "1700000000123"}}));
  auto agent = lan_record("x", "c-2", 1, true, "h", -5);
  EXPECT_EQ(agent.txt, (Txt{{"id", "c-2"}, {"v", "1"}, {"kind", "agent"}, {"at", "0"}}));
}

TEST(LanRecord, HostNameTakesTheFirstGivenName) {
  {
    test::ScopedEnv a("COMPUTERNAME", "  Studio One \n");
    test::ScopedEnv b("HOSTNAME", "other");
    EXPECT_EQ(host_name_get(), "Studio One");
  }
  {
    test::ScopedEnv a("COMPUTERNAME", " ");
    test::ScopedEnv b("HOSTNAME", "second");
    EXPECT_EQ(host_name_get(), "second");
  }
  test::ScopedEnv a("COMPUTERNAME", nullptr);
  test::ScopedEnv b("HOSTNAME", nullptr);
  EXPECT_FALSE(host_name_get().empty());
}

// An announcement that counts its withdrawal.
class CountedAnnouncement : public platform::Announcement {
 public:
  explicit CountedAnnouncement(int& withdrawn) : withdrawn_(withdrawn) {}
  ~CountedAnnouncement() override { ++withdrawn_; }

 private:
  int& withdrawn_;
};

struct Recorder {
  std::vector<platform::ServiceRecord> registered;
  int withdrawn = 0;
  bool refuse = false;
  std::optional<uint16_t> port;
  std::string name = "my.laptop";
  int names_read = 0;

  LanInputs inputs() {
    LanInputs in;
    in.far_port = [this] { return port; };
    in.display_name = [this] {
      ++names_read;
      return name;
    };
    in.computer_id = "c-9";
    in.registrar = [this](const platform::ServiceRecord& r) -> std::unique_ptr<platform::Announcement> {
      registered.push_back(r);
      if (refuse) return nullptr;
      return std::make_unique<CountedAnnouncement>(withdrawn);
    };
    return in;
  }
};

TEST(LanAnnounce, WaitsForTheListenerThenRegistersOnce) {
  Recorder r;
  LanState state;
  lan_announce(state, r.inputs());
  EXPECT_TRUE(r.registered.empty());
  EXPECT_EQ(r.names_read, 0) << "no name is read while the listener is closed";
  EXPECT_FALSE(state.announced);

  r.port = 5000;
  int64_t before = now_ms();
  lan_announce(state, r.inputs());
  lan_announce(state, r.inputs());
  ASSERT_EQ(r.registered.size(), 1u);
  EXPECT_EQ(r.registered[0].instance, "my laptop");
  EXPECT_EQ(r.registered[0].port, 5000);
  EXPECT_EQ(r.registered[0].txt[2].second, "studio");
  EXPECT_GE(std::stoll(r.registered[0].txt[3].second), before);
  EXPECT_EQ(r.withdrawn, 0);

  lan_withdraw(state);
  EXPECT_EQ(r.withdrawn, 1);
}

TEST(LanAnnounce, ARenameOrANewPortReplacesTheAnnouncement) {
  Recorder r;
  r.port = 5000;
  LanState state;
  lan_announce(state, r.inputs());
  r.name = "Office PC";
  lan_announce(state, r.inputs());
  ASSERT_EQ(r.registered.size(), 2u);
  EXPECT_EQ(r.withdrawn, 1) << "the old instance is withdrawn first";
  EXPECT_EQ(r.registered[1].instance, "Office PC");
  r.port = 5001;
  lan_announce(state, r.inputs());
  ASSERT_EQ(r.registered.size(), 3u);
  EXPECT_EQ(r.withdrawn, 2);
  EXPECT_EQ(r.registered[2].port, 5001);
}

TEST(LanAnnounce, ARefusalIsRetriedOnlyAfterAChange) {
  Recorder r;
  r.port = 5000;
  r.refuse = true;
  LanState state;
  lan_announce(state, r.inputs());
  lan_announce(state, r.inputs());
  EXPECT_EQ(r.registered.size(), 1u);
  EXPECT_FALSE(state.registration);
  r.refuse = false;
  r.name = "renamed";
  lan_announce(state, r.inputs());
  EXPECT_EQ(r.registered.size(), 2u);
  EXPECT_TRUE(state.registration);
}

TEST(LanAnnounce, OnlyEnginesThatMayBeFoundAnnounce) {
  struct Case {
    bool listen, agent, local, announces;
  } cases[] = {
      {false, false, false, true},  {true, false, false, true},  {false, true, false, false},
      {true, true, false, true},    {false, false, true, false}, {true, false, true, false},
      {true, true, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lan_announces(c.listen, c.agent, c.local), c.announces)
        << "listen " << c.listen << " agent " << c.agent << " local " << c.local;
}

// ---- Against a real Avahi daemon, in network, mount and host-name namespaces of its own ----

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kInNamespace = "TV_LAN_NAMESPACE";

std::unique_ptr<test::LineProgram> lan_program(std::vector<std::string> argv) {
  platform::SpawnRequest r;
  r.program = argv[0];
  r.argv = std::move(argv);
  r.folder = "/";
  r.env = test::env_entries(platform::environment_pairs());
  return test::LineProgram::start(r);
}

// The resolved instances avahi-browse sees, as "name|host|port|txt".
std::vector<std::string> lan_browse() {
  auto browse = lan_program({"/usr/bin/avahi-browse", "-rpt", "_tollivane._tcp"});
  if (!browse || !browse->wait_exit(20s)) return {};
  std::vector<std::string> seen;
  for (const auto& line : browse->lines()) {
    if (line.rfind("=;", 0) != 0) continue;
    std::vector<std::string> f;
    size_t start = 0;
    for (int i = 0; i < 9; ++i) {
      size_t semi = line.find(';', start);
      if (semi == std::string::npos) break;
      f.push_back(line.substr(start, semi - start));
      start = semi + 1;
    }
    if (f.size() < 9) continue;
    seen.push_back(f[3] + "|" + f[6] + "|" + f[8] + "|" + line.substr(start));
  }
  return seen;
}

// Browses until `wanted` holds (at most 20 seconds); the last sight.
std::vector<std::string> lan_browse_until(const std::function<bool(const std::vector<std::string>&)>& wanted) {
  std::vector<std::string> seen;
  test::wait_until(
      [&] {
        seen = lan_browse();
        return wanted(seen);
      },
      20s, 100ms);
  return seen;
}

bool lan_seen(const std::vector<std::string>& seen, const std::string& prefix) {
  for (const auto& s : seen)
    if (s.rfind(prefix, 0) == 0) return true;
  return false;
}

// Run by AnnouncementSeenByAvahiBrowse inside the namespaces.
TEST(LanAvahi, InItsOwnNetwork) {
  if (!std::getenv(kInNamespace)) GTEST_SKIP() << "started by LanAvahi.AnnouncementSeenByAvahiBrowse in namespaces";
  if (::access("/usr/sbin/avahi-daemon", X_OK) != 0 || ::access("/usr/bin/avahi-browse", X_OK) != 0)
    GTEST_SKIP() << "avahi-daemon and avahi-browse are not installed";
  // The daemon's fixed run folder and the host name stay inside these namespaces.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ::mkdir("/run/avahi-daemon", 0755);
  ASSERT_EQ(::mount("tmpfs", "/run/avahi-daemon", "tmpfs", 0, nullptr), 0);
  ASSERT_EQ(::sethostname("tvlan-test", 10), 0);
  auto up = lan_program({"/usr/sbin/ip", "link", "set", "lo", "up"});
  ASSERT_TRUE(up && up->wait_exit(10s) == 0);

  test::TempDir dir;
  test::write_file(dir.file("bus.conf"),
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><listen>unix:path=" + dir.file("bus") + "</listen><auth>EXTERNAL</auth>\n"
                   "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                   "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
  test::write_file(dir.file("avahi.conf"),
                   "[server]\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
                   "[publish]\npublish-hinfo=no\npublish-workstation=no\n");
  auto bus = lan_program({"/usr/bin/dbus-daemon", "--config-file=" + dir.file("bus.conf"), "--nofork", "--nopidfile",
                          "--print-address"});
  ASSERT_TRUE(bus && bus->next_line(10s)) << (bus ? bus->error_text() : "");
  test::ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.file("bus"));
  auto daemon = lan_program({"/usr/sbin/avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits", "-f",
                             dir.file("avahi.conf")});
  ASSERT_TRUE(daemon);
  test::wait_until([&] { return daemon->error_text().find("Server startup complete") != std::string::npos; }, 10s,
                   20ms);
  if (daemon->error_text().find("Server startup complete") == std::string::npos)
    GTEST_SKIP() << "avahi-daemon did not start here: " << daemon->error_text();

  test::ScopedEnv computer("COMPUTERNAME", nullptr);
  test::ScopedEnv host("HOSTNAME", nullptr);
  std::string name = "my.laptop";
  LanInputs inputs;
  inputs.far_port = [] { return std::optional<uint16_t>(4711); };
  inputs.display_name = [&name] { return name; };
  inputs.computer_id = "c-1";
  inputs.registrar = lan_registrar_platform();
  LanState state;
  lan_announce(state, inputs);
  ASSERT_TRUE(state.registration) << "the daemon refused the registration";
  auto seen = lan_browse_until([](const auto& s) { return !s.empty(); });
  ASSERT_EQ(seen.size(), 1u);
  // Instance, host and port; the TXT strings as avahi-browse lists them.
  EXPECT_EQ(seen[0].substr(0, seen[0].rfind('|') + 1), "my\\032laptop|tvlan-test.local|4711|");
  std::string txt = seen[0].substr(seen[0].rfind('|') + 1);
  for (const char* part : {"\"id=c-1\"", "\"v=1\"", "\"kind=studio\"", "\"at="})
    EXPECT_NE(txt.find(part), std::string::npos) << txt;

  // A rename withdraws the old instance and registers the new one.
  name = "Office PC";
  lan_announce(state, inputs);
  seen = lan_browse_until([](const auto& s) { return s.size() == 1 && lan_seen(s, "Office\\032PC|"); });
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(lan_seen(seen, "Office\\032PC|tvlan-test.local|4711|"));

  lan_withdraw(state);
  seen = lan_browse_until([](const auto& s) { return s.empty(); });
  EXPECT_TRUE(seen.empty());
}

TEST(LanAvahi, AnnouncementSeenByAvahiBrowse) {
  if (std::getenv(kInNamespace)) GTEST_SKIP() << "already inside the namespaces";
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces for the Avahi daemon need root";
  char self[4096] = {};
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  test::ScopedEnv inside(kInNamespace, "1");
  auto inner = lan_program({"/usr/bin/unshare", "-n", "-m", "-u", self, "--gtest_filter=LanAvahi.InItsOwnNetwork"});
  ASSERT_TRUE(inner);
  auto code = inner->wait_exit(90s);
  std::string out;
  for (const auto& line : inner->lines()) out += line + "\n";
  ASSERT_TRUE(code) << out;
  if (out.find("[  SKIPPED ]") != std::string::npos && *code == 0) GTEST_SKIP() << out;
  EXPECT_EQ(*code, 0) << out << inner->error_text();
}

}  // namespace
}  // namespace tv
