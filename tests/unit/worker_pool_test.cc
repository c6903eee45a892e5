// The worker pool grows with demand up to its bound, queues beyond it, shrinks when idle, and
// survives threads that cannot be started.
#include "http/worker_pool.h"

#include <atomic>
#include <latch>
#include <system_error>

#include <gtest/gtest.h>

namespace tidefold::http {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(WorkerPool, GrowsToItsBoundQueuesBeyondAndShrinksWhenIdle) {
  WorkerPool pool(3, 50ms);
  std::latch release(1);
  std::atomic<int> running{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      ++running;
      release.wait();
      ++finished;
    }));
  }
  ASSERT_TRUE(eventually([&] { return running == 3; }));
  EXPECT_EQ(pool.liveThreads(), 3U);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(running, 3);  // two wait in the queue
  release.count_down();
  ASSERT_TRUE(eventually([&] { return finished == 5; }));
  EXPECT_TRUE(eventually([&] { return pool.liveThreads() == 0; }));
  // Threads come back for new work.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.submit([&] { ran = true; }));
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(WorkerPool, AThreadThatCannotStartIsReportedAndLeavesThePoolConsistent) {
  std::atomic<bool> failStarts{true};
  WorkerPool pool(4, 50ms, [&](std::function<void()> f) {
    if (failStarts)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(f));
  });
  EXPECT_FALSE(pool.submit([] {}));
  EXPECT_EQ(pool.liveThreads(), 0U);

  // With one thread running, a failed start leaves the task queued for it.
  failStarts = false;
  std::latch release(1);
  std::atomic<int> done{0};
  ASSERT_TRUE(pool.submit([&] {
    release.wait();
    ++done;
  }));
  failStarts = true;
  ASSERT_TRUE(pool.submit([&] { ++done; }));
  EXPECT_EQ(pool.liveThreads(), 1U);
  release.count_down();
  EXPECT_TRUE(eventually([&] { return done == 2; }));
}

TEST(WorkerPool, ParkedTasksLeaveRoomForOthersUpToTheirBound) {
  // One thread for work, room for two parked beside it.
  WorkerPool pool(1, 50ms, {}, 2);
  std::latch release(1);
  std::atomic<int> parked{0};
  std::atomic<int> finished{0};
  auto parker = [&] {
    pool.park();
    ++parked;
    release.wait();
    pool.unpark();
    ++finished;
  };
  ASSERT_TRUE(pool.submit(parker));
  ASSERT_TRUE(pool.submit(parker));
  ASSERT_TRUE(eventually([&] { return parked == 2; }));
  // Both parked: an ordinary task still gets a thread.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.submit([&] { ran = true; }));
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  // A third parked task is beyond the bound: it holds the one thread, and the next task waits.
  ASSERT_TRUE(pool.submit(parker));
  ASSERT_TRUE(eventually([&] { return parked == 3; }));
  ran = false;
  ASSERT_TRUE(pool.submit([&] { ran = true; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(pool.liveThreads(), 3U);
  release.count_down();
  EXPECT_TRUE(eventually([&] { return ran.load() && finished == 3; }));
  EXPECT_TRUE(eventually([&] { return pool.liveThreads() == 0; }));
}

TEST(WorkerPool, QueuedTasksHaveABound) {
  // One thread, room for two waiting.
  WorkerPool pool(1, 50ms, {}, 0, 2);
  std::latch release(1);
  std::atomic<int> started{0};
  std::atomic<int> done{0};
  auto task = [&] {
    ++started;
    release.wait();
    ++done;
  };
  ASSERT_TRUE(pool.submit(task));
  ASSERT_TRUE(eventually([&] { return started == 1; }));
  EXPECT_TRUE(pool.submit(task));
  EXPECT_TRUE(pool.submit(task));
  EXPECT_FALSE(pool.submit(task));
  release.count_down();
  EXPECT_TRUE(eventually([&] { return done == 3; }));
  // Once the queue has drained there is room again.
  EXPECT_TRUE(pool.submit(task));
  EXPECT_TRUE(eventually([&] { return done == 4; }));
}

}  // namespace
}  // namespace tidefold::http
