// The LAN announcement's records (instance, host, TXT) and when it registers, replaces and
// withdraws them, over a recording registrar.
#include "engine/host/lan.h"

#include <gtest/gtest.h>

#include "engine/base/clock.h"
#include "tests/support/scoped_env.h"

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

}  // namespace
}  // namespace tv
