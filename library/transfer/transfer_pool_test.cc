// Tests of the transfer pool: its queue, its connections and its threads.
#include "library/transfer/transfer_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "library/testing/fake_s3.h"

namespace lumo {
namespace {

// Waits for a state another thread brings about.
void WaitUntil(const std::function<bool()>& reached) {
  while (!reached()) std::this_thread::yield();
}

// The pool's queue is bounded: a producer far ahead of slow workers waits
// instead of holding every task. Each task takes a moment, so an unbounded
// queue would let the producer get all 2000 in before most had run.
TEST(TransferPoolTest, QueueIsBoundedAndEveryTaskRunsOnce) {
  FakeS3 fake;
  Budget budget(4);
  TransferPool pool(fake, budget);
  std::atomic<int> ran{0};
  std::atomic<int> most_waiting{0};
  std::atomic<int> submitted{0};
  for (int i = 0; i < 2000; ++i) {
    ASSERT_FALSE(pool.Submit([&] {
      const int waiting = submitted.load() - ran.load();
      int seen = most_waiting.load();
      while (waiting > seen && !most_waiting.compare_exchange_weak(seen, waiting)) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ++ran;
      return Error();
    }));
    ++submitted;
  }
  EXPECT_FALSE(pool.Finish());
  EXPECT_EQ(ran.load(), 2000);
  EXPECT_LE(most_waiting.load(), 2 * 4 + 100 + 4 + 1);
}

// A listing page asked for while every connection is busy gets the next one
// released, before the transfers waiting; the others still get it in turn.
TEST(ConnectionPoolTest, UrgentRequestIsServedFirstAndNoWaiterIsForgotten) {
  FakeS3 fake;
  ConnectionPool pool(fake, 1);
  s3::Api* a = pool.Acquire();
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::thread> waiters;
  waiters.reserve(3);
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      s3::Api* c = pool.Acquire();
      {
        std::lock_guard<std::mutex> lock(mu);
        order.push_back("plain" + std::to_string(i));
      }
      pool.Release(c);
    });
  }
  WaitUntil([&] { return pool.Waiting() == 3; });
  std::thread urgent([&] {
    s3::Api* c = pool.Acquire(/*urgent=*/true);
    {
      std::lock_guard<std::mutex> lock(mu);
      order.emplace_back("urgent");
    }
    pool.Release(c);
  });
  WaitUntil([&] { return pool.Waiting() == 4; });
  pool.Release(a);
  urgent.join();
  for (std::thread& t : waiters) t.join();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order.front(), "urgent");
  EXPECT_EQ(fake.connections_made(), 0);
}

// An adopted connection is handed out before any new one is made, and one
// beyond the pool's size is not kept.
TEST(ConnectionPoolTest, AdoptedConnectionIsUsedBeforeNewOnesAndWithinTheSize) {
  FakeS3 fake;
  std::unique_ptr<s3::Api> open = fake.NewConnection();
  s3::Api* adopted = open.get();
  ConnectionPool pool(fake, 2);
  pool.Adopt(std::move(open));
  pool.Adopt(fake.NewConnection());  // a third for a pool of two
  const int made = fake.connections_made();
  s3::Api* a = pool.Acquire();
  s3::Api* b = pool.Acquire();
  EXPECT_EQ(std::set<s3::Api*>({a, b}), std::set<s3::Api*>({&fake, adopted}));
  EXPECT_EQ(fake.connections_made(), made);
  pool.Release(a);
  pool.Release(b);
}

TEST(TransferPoolWaitTest, WaitsForEveryTaskAndKeepsTheWorkers) {
  FakeS3 fake;
  Budget budget(4);
  TransferPool pool(fake, budget);
  std::atomic<int> done{0};
  for (int round = 1; round <= 2; ++round) {
    for (int i = 0; i < 20; ++i) {
      ASSERT_FALSE(pool.Submit([&done] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++done;
        return Error();
      }));
    }
    ASSERT_FALSE(pool.Wait());
    EXPECT_EQ(done.load(), 20 * round);
  }
  EXPECT_FALSE(pool.Finish());
}

// Pools of parts inside every transfer of a pool share one budget: a run of J
// jobs never has more than 2 × J worker threads, and a pool of parts that
// gets no thread still runs every part, on the thread of its transfer.
TEST(TransferPoolTest, NestedPoolsStayWithinTheThreadBudget) {
  constexpr int kJobs = 4;
  FakeS3 fake;
  Budget budget(kJobs);
  TransferPool outer(fake, budget);
  std::atomic<int> most{0};
  std::atomic<int> parts{0};
  auto note_live = [&most, &budget] {
    int live = budget.LiveThreads();
    int seen = most.load();
    while (live > seen && !most.compare_exchange_weak(seen, live)) {
    }
  };
  for (int object = 0; object < 3 * kJobs; ++object) {
    ASSERT_FALSE(outer.Submit([&] {
      TransferPool inner(outer.client(), budget);
      for (int part = 0; part < 3 * kJobs; ++part) {
        Error err = inner.Submit([&] {
          note_live();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          ++parts;
          return Error();
        });
        if (err) return err;
      }
      return inner.Finish();
    }));
  }
  EXPECT_FALSE(outer.Finish());
  EXPECT_EQ(parts.load(), 3 * kJobs * 3 * kJobs);
  EXPECT_GT(most.load(), kJobs) << "the pools of parts got threads of their own";
  EXPECT_LE(most.load(), kThreadsPerJob * kJobs);
  EXPECT_EQ(budget.LiveThreads(), 0);
}

// Each run counts its own threads: a run that holds its whole share leaves
// another run's share untouched, and a thread given back can be taken again.
TEST(BudgetTest, RunsDrawOnBudgetsOfTheirOwn) {
  Budget first(2), second(2);
  for (int i = 0; i < kThreadsPerJob * 2; ++i) EXPECT_TRUE(first.TakeThread(2)) << i;
  EXPECT_FALSE(first.TakeThread(2));
  EXPECT_TRUE(second.TakeThread(2));
  EXPECT_EQ(second.LiveThreads(), 1);
  first.ReturnThread();
  EXPECT_TRUE(first.TakeThread(2));
  EXPECT_EQ(first.LiveThreads(), kThreadsPerJob * 2);
}

}  // namespace
}  // namespace lumo
