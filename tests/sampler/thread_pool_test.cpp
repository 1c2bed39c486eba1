/*
 * Exercises ThreadPool through parallel_for and its constructor. The parameterised suite runs many
 * batches on one pool and gathers evidence in atomics that the callbacks share; the single tests
 * follow an exception out of parallel_for and then look at what ran. The assertions read those
 * atomics after parallel_for returns, so they rely on it blocking until its callbacks are done.
 */
#include "sampler/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace cbfit {
namespace {

struct PoolCase {
  std::size_t threads;
  std::size_t n;
};

class ThreadPoolBatch : public ::testing::TestWithParam<PoolCase> {};

// Repeated batches on one pool: each index exactly once, worker ids in range, and one worker's
// calls never overlap (so per-worker scratch is safe).
TEST_P(ThreadPoolBatch, RunsEveryIndexOnceOnDistinctWorkers) {
  const auto [threads, n] = GetParam();
  ThreadPool pool(threads);
  ASSERT_EQ(pool.size(), threads);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::atomic<int>> calls(n);
    std::vector<std::atomic<bool>> busy(threads);
    std::atomic<bool> bad_worker{false};
    std::atomic<bool> overlap{false};
    // The init-capture gives the lambda a variable of its own, since C++17 does not allow
    // capturing a structured binding.
    pool.parallel_for(n, [&, threads = threads](std::size_t index, std::size_t worker) {
      // Returns before busy[worker] is touched, because an id out of range would index past the
      // vector.
      if (worker >= threads) {
        bad_worker = true;
        return;
      }
      // exchange returns the old value: true means another call with this worker id has not yet
      // reached the reset below.
      if (busy[worker].exchange(true)) overlap = true;
      calls[index].fetch_add(1);
      busy[worker] = false;
    });
    ASSERT_FALSE(bad_worker);
    ASSERT_FALSE(overlap);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(calls[i].load(), 1) << "index " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ThreadPoolBatch,
                         ::testing::Values(PoolCase{1, 0}, PoolCase{1, 5}, PoolCase{3, 1}, PoolCase{2, 17},
                                           PoolCase{4, 1000}),
                         [](const auto& test_case) {
                           // Gives names such as 3_threads_1_indices; gtest accepts only letters,
                           // digits and underscores here.
                           return std::to_string(test_case.param.threads) + "_threads_" +
                                  std::to_string(test_case.param.n) + "_indices";
                         });

TEST(ThreadPool, RethrowsTheFirstErrorAndStaysUsable) {
  ThreadPool pool(3);
  EXPECT_THROW(
      {
        try {
          pool.parallel_for(200, [](std::size_t index, std::size_t) {
            if (index == 37) throw std::runtime_error("walker 37 failed");
          });
        } catch (const std::runtime_error& e) {
          // EXPECT_THROW checks only the type, so the message is checked here and the exception
          // thrown on.
          EXPECT_STREQ(e.what(), "walker 37 failed");
          throw;
        }
      },
      std::runtime_error);

  std::atomic<std::size_t> total{0};
  pool.parallel_for(100, [&](std::size_t index, std::size_t) { total += index; });
  // The sum 0 + 1 + ... + 99 is 99 * 100 / 2 = 4950.
  EXPECT_EQ(total.load(), 4950u);
}

TEST(ThreadPool, SkipsTheIndicesNotStartedAfterAnError) {
  ThreadPool pool(1);  // one thread takes the indices in order
  std::atomic<std::size_t> calls{0};
  EXPECT_THROW(pool.parallel_for(100,
                                 [&](std::size_t index, std::size_t) {
                                   ++calls;
                                   if (index == 10) throw std::logic_error("stop");
                                 }),
               std::logic_error);
  // Indices 0 to 10 make 11 calls, as the counter goes up before the throw.
  EXPECT_EQ(calls.load(), 11u);
}

TEST(ThreadPool, RejectsZeroThreads) { EXPECT_THROW(ThreadPool(0), std::invalid_argument); }

}  // namespace
}  // namespace cbfit
