#include "engine/chat/sites.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>

namespace tv {
namespace {

using namespace std::chrono_literals;

TEST(ChatSites, ListsReplaceTheTableAndOnlyTheFirstSitesWake) {
  chat_sites_remember(Json::array());
  EXPECT_FALSE(chat_sites_known());
  const uint64_t before = chat_sites_wakes();

  // A paused duty loop is woken at once by the first sites.
  auto paused = std::async(std::launch::async, [before] { return chat_sites_pause(before, 20s); });
  chat_sites_remember(Json::parse(R"([{"id":"s1","name":"Shop"},{"id":"s2"},{"name":"no id"},7,
                                      {"id":"s1","name":"Shop again"}])"));
  ASSERT_EQ(paused.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(paused.get());
  EXPECT_TRUE(chat_sites_known());
  EXPECT_EQ(chat_site_name("s1"), "Shop again");
  EXPECT_EQ(chat_site_name("s2"), "");
  EXPECT_FALSE(chat_site_name("no id"));

  // A second non-empty list wakes nobody; an empty one clears the table quietly.
  const uint64_t woken = chat_sites_wakes();
  EXPECT_EQ(woken, before + 1);
  chat_sites_remember(Json::parse(R"([{"id":"s3","name":"Blog"}])"));
  EXPECT_EQ(chat_sites_wakes(), woken);
  EXPECT_FALSE(chat_site_name("s1"));
  chat_sites_remember(Json::array());
  EXPECT_EQ(chat_sites_wakes(), woken);
  EXPECT_FALSE(chat_sites_known());
  EXPECT_FALSE(chat_site_name("s3"));
  EXPECT_FALSE(chat_sites_pause(woken, 10ms));
}

}  // namespace
}  // namespace tv
