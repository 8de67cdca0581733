#include "kernels/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace quarn::kernels {
namespace {

TEST(ThreadPool, ParallelForCoversEveryIndexOnce) {
  for (int threads : {1, 2, 3}) {
    ThreadPool pool(threads);
    for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(64), size_t(1000)}) {
      for (size_t grain : {size_t(1), size_t(3), size_t(64), size_t(5000)}) {
        std::vector<std::atomic<int>> hits(n);
        std::atomic<int> bad_tid{0};
        pool.parallel_for(n, grain, [&](size_t b, size_t e, int tid) {
          if (tid < 0 || tid >= threads) bad_tid++;
          EXPECT_LE(e - b, grain);
          for (size_t i = b; i < e; ++i) hits[i]++;
        });
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "threads " << threads << " n " << n << " i " << i;
        EXPECT_EQ(bad_tid.load(), 0);
      }
    }
  }
}

TEST(ThreadPool, RunGivesEachThreadItsIdOnceAndManyJobsInARow) {
  ThreadPool pool(2);
  for (int rep = 0; rep < 2000; ++rep) {
    std::atomic<int> mask{0}, count{0};
    pool.run([&](int tid, int nth) {
      EXPECT_EQ(nth, 2);
      mask |= 1 << tid;
      count++;
    });
    ASSERT_EQ(mask.load(), 3);
    ASSERT_EQ(count.load(), 2);
  }
  // Fewer threads than the pool has.
  std::atomic<int> count{0};
  pool.run([&](int, int nth) { EXPECT_EQ(nth, 1); count++; }, 1);
  EXPECT_EQ(count.load(), 1);
}

TEST(ThreadPool, NestedCallRunsOnTheCallingThread) {
  ThreadPool pool(2);
  std::atomic<int> inner{0};
  pool.run([&](int, int) {
    pool.parallel_for(10, 1, [&](size_t b, size_t e, int tid) {
      EXPECT_EQ(tid, 0);
      inner += int(e - b);
    });
  });
  EXPECT_EQ(inner.load(), 20);
}

// parallel_for does not wait for a worker that has not joined by the time
// the caller ran out of chunks; such a late worker must neither run that
// job's body nor take a seat of the next one. Alternating short loops with
// jobs that need every thread shows both.
TEST(ThreadPool, LateWorkersNeverJoinAnotherJob) {
  for (uint32_t spin : {0u, 200u}) {
    ThreadPool pool(3);
    pool.set_spin_us(spin);
    for (int rep = 0; rep < 3000; ++rep) {
      const size_t n = size_t(rep % 5) + 1;
      std::vector<std::atomic<int>> hits(n);
      pool.parallel_for(n, 1, [&](size_t b, size_t e, int) {
        for (size_t i = b; i < e; ++i) hits[i]++;
      });
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "rep " << rep;
      if (rep % 3 == 0) {
        std::atomic<int> mask{0};
        pool.run([&](int tid, int) { mask |= 1 << tid; });
        ASSERT_EQ(mask.load(), 7) << "rep " << rep;
      }
    }
  }
}

TEST(ThreadPool, WorkersWakeAfterSleeping) {
  ThreadPool pool(2);
  pool.set_spin_us(0);
  for (int rep = 0; rep < 50; ++rep) {
    std::atomic<int> count{0};
    pool.run([&](int, int) { count++; });
    ASSERT_EQ(count.load(), 2);
  }
}

}  // namespace
}  // namespace quarn::kernels
