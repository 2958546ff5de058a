#include "engine/base/rw_gate.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;


TEST(RequestGate, ReadersShareTheGateAndAWriterExcludesThem) {
  RwGate gate;
  std::shared_lock a(gate);
  std::atomic<bool> second_in{false};
  std::thread reader([&] {
    std::shared_lock b(gate);
    second_in = true;
  });
  reader.join();
  EXPECT_TRUE(second_in.load());

  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    std::unique_lock w(gate);
    writer_in = true;
  });
  EXPECT_TRUE(test::wait_until([&] { return gate.waiting() == 1; }));
  EXPECT_FALSE(writer_in.load()) << "a writer must wait for the reader holding the gate";
  a.unlock();
  writer.join();
  EXPECT_TRUE(writer_in.load());
}

TEST(RequestGate, AWriterGetsInUnderASteadyStreamOfReaders) {
  RwGate gate;
  std::atomic<bool> stop{false};
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_lock r(gate);
        inside.fetch_add(1);
        std::this_thread::sleep_for(1ms);
        inside.fetch_sub(1);
      }
    });
  }
  // Let the readers overlap so that the gate is never free between them.
  EXPECT_TRUE(test::wait_until([&] { return inside.load() >= 2; }));
  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    std::unique_lock w(gate);
    if (inside.load() != 0) overlap = true;
    writer_in = true;
    std::this_thread::sleep_for(5ms);
  });
  bool got_in = test::wait_until([&] { return writer_in.load(); });
  stop = true;
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_TRUE(got_in) << "the writer starved behind the readers";
  EXPECT_FALSE(overlap.load()) << "a reader was inside while the writer held the gate";
}

TEST(RequestGate, ReadersWaitBehindAWaitingWriter) {
  RwGate gate;
  std::shared_lock first(gate);
  std::thread writer([&] { std::unique_lock w(gate); });
  EXPECT_TRUE(test::wait_until([&] { return gate.waiting() == 1; }));  // the writer is now waiting
  std::atomic<bool> late_reader_in{false};
  std::thread reader([&] {
    std::shared_lock r(gate);
    late_reader_in = true;
  });
  EXPECT_TRUE(test::wait_until([&] { return gate.waiting() == 2; }));
  EXPECT_FALSE(late_reader_in.load()) << "a new reader went ahead of the waiting writer";
  first.unlock();
  writer.join();
  reader.join();
  EXPECT_TRUE(late_reader_in.load());
}

}  // namespace
}  // namespace tv
