#include "sampler/thread_pool.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cbfit {
namespace {

// The batch cursor packs the batch's generation (upper 32 bits) with the next index to hand out
// (lower 32 bits), so that a claim can only succeed for the batch its claimant has seen. The index
// kNotOpen marks a batch whose task and count are still being set.
constexpr std::uint64_t kIndexMask = 0xffff'ffffULL;
constexpr std::uint64_t kNotOpen = kIndexMask;

constexpr std::uint64_t cursor_of(std::uint32_t generation, std::uint64_t index) noexcept {
  return (std::uint64_t{generation} << 32) | index;
}
constexpr std::uint32_t generation_of(std::uint64_t cursor) noexcept {
  return static_cast<std::uint32_t>(cursor >> 32);
}
constexpr std::uint64_t index_of(std::uint64_t cursor) noexcept { return cursor & kIndexMask; }

// A hint to the processor that this thread waits in a loop.
inline void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Calls `done` until it is true, for at most `time`; its last value. The thread keeps its core
// meanwhile: yielding it would hand it to any other runnable process, niced ones included, for a
// whole time slice, far longer than the wait.
template <class Done>
bool watch(std::chrono::microseconds time, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + time;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    for (int i = 0; i < 16; ++i) relax();
  }
  return true;
}

}  // namespace

// Publishing a batch: the cursor first moves to the new generation, not open; then the task and
// the count are set; then the cursor opens at index 0. Every worker (the pool's threads and the
// caller) claims indices by compare-and-swap on the cursor. A thread marks itself in flight
// before it claims and clears the mark when it has finished its calls; once the caller's own
// claim finds the batch exhausted, no claim can succeed any more, so the batch is over when no
// thread is in flight. The task is only called after a successful claim, and the caller cannot
// publish the next batch while a claim of this one is unfinished, so no thread ever calls a task
// of a batch other than the one it claimed from. All atomics are sequentially consistent; the
// sleeping handshakes (a flag or count set under the mutex before the sleeper checks its
// condition, and read by the waker after it changed that condition) rely on that.
struct ThreadPool::State {
  std::size_t size = 1;
  std::mutex batch_mutex;        // serialises parallel_for callers
  std::uint32_t generation = 0;  // of the last batch published; guarded by batch_mutex

  std::atomic<std::uint64_t> cursor{cursor_of(0, kNotOpen)};
  std::atomic<const Task*> task{nullptr};
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::size_t> in_flight{0};  // pool threads inside a batch's claims and calls

  std::mutex mutex;                  // guards error and the sleeping handshakes
  std::condition_variable_any wake;  // pool threads sleep here between batches
  std::condition_variable_any done;  // the caller sleeps here for the last calls of its batch
  std::atomic<std::size_t> sleepers{0};
  std::atomic<bool> caller_sleeping{false};
  std::exception_ptr error;

  // Declared last: destroyed first, so the threads stop and join while the members above live.
  std::vector<std::jthread> threads;

  // The next index of batch `batch`, or false when that batch is exhausted, closed or over.
  bool claim(std::uint32_t batch, std::size_t& index) {
    std::uint64_t current = cursor.load();
    while (generation_of(current) == batch && index_of(current) < count.load()) {
      if (cursor.compare_exchange_weak(current, current + 1)) {
        index = static_cast<std::size_t>(index_of(current));
        return true;
      }
    }
    return false;
  }

  // Keeps the first error and closes batch `batch`: its indices not yet claimed are skipped.
  void fail(std::uint32_t batch) {
    {
      const std::lock_guard lock(mutex);
      if (!error) error = std::current_exception();
    }
    std::uint64_t current = cursor.load();
    const std::uint64_t end = count.load();
    while (generation_of(current) == batch && index_of(current) < end &&
           !cursor.compare_exchange_weak(current, cursor_of(batch, end))) {
    }
  }

  void run_claims(std::uint32_t batch, std::size_t worker) {
    std::size_t index = 0;
    while (claim(batch, index)) {
      try {
        (*task.load())(index, worker);
      } catch (...) {
        fail(batch);
      }
    }
  }

  void run(const std::stop_token& stop, std::size_t worker) {
    std::uint32_t seen = 0;  // the last batch this thread took part in
    std::uint64_t current = 0;
    const auto batch_open = [&] {
      current = cursor.load();
      return generation_of(current) != seen && index_of(current) != kNotOpen;
    };
    while (true) {
      if (!watch(kWatchTime, [&] { return batch_open() || stop.stop_requested(); })) {
        std::unique_lock lock(mutex);
        sleepers.fetch_add(1);
        const bool woken = wake.wait(lock, stop, batch_open);
        sleepers.fetch_sub(1);
        if (!woken) return;
      }
      if (stop.stop_requested()) return;
      seen = generation_of(current);
      in_flight.fetch_add(1);
      run_claims(seen, worker);
      if (in_flight.fetch_sub(1) == 1 && caller_sleeping.load()) {
        const std::lock_guard lock(mutex);
        done.notify_one();
      }
    }
  }
};

ThreadPool::ThreadPool(std::size_t n_threads) : state_(std::make_unique<State>()) {
  if (n_threads == 0) throw std::invalid_argument("ThreadPool: the number of threads must be at least 1");
  state_->size = n_threads;
  state_->threads.reserve(n_threads - 1);
  for (std::size_t w = 1; w < n_threads; ++w) {
    state_->threads.emplace_back([state = state_.get(), w](const std::stop_token& stop) { state->run(stop, w); });
  }
}

ThreadPool::~ThreadPool() = default;

std::size_t ThreadPool::size() const noexcept { return state_->size; }

void ThreadPool::parallel_for(std::size_t n, const Task& fn) {
  if (n == 0) return;
  if (n >= kNotOpen) {
    throw std::invalid_argument("ThreadPool: a batch of " + std::to_string(n) + " indices is too large");
  }
  State& s = *state_;
  const std::lock_guard batch_lock(s.batch_mutex);
  const std::uint32_t batch = ++s.generation;
  s.cursor.store(cursor_of(batch, kNotOpen));
  s.task.store(&fn);
  s.count.store(n);
  s.cursor.store(cursor_of(batch, 0));
  if (s.sleepers.load() > 0) {
    const std::lock_guard lock(s.mutex);
    s.wake.notify_all();
  }

  s.run_claims(batch, 0);

  // The batch is exhausted; wait for the pool threads' last calls.
  const auto finished = [&] { return s.in_flight.load() == 0; };
  if (!watch(kWatchTime, finished)) {
    std::unique_lock lock(s.mutex);
    s.caller_sleeping.store(true);
    s.done.wait(lock, finished);
    s.caller_sleeping.store(false);
  }
  std::exception_ptr error;
  {
    const std::lock_guard lock(s.mutex);
    error = std::exchange(s.error, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace cbfit
