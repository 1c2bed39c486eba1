#include "fitting/sampler/thread_pool.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace cbfit {

// Workers sleep until the batch generation changes, then take indices from a shared counter
// until it runs past the end (or a call has failed), and report back. The caller waits until
// every worker has reported, so nothing refers to the batch after parallel_for returns.
struct ThreadPool::State {
  std::mutex batch_mutex;  // serialises parallel_for callers

  std::mutex mutex;  // guards everything below except the atomics
  std::condition_variable_any wake;
  std::condition_variable_any done;
  std::size_t generation = 0;
  std::size_t reported = 0;
  const Task* task = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;

  // Declared last: destroyed first, so the threads stop and join while the members above live.
  std::vector<std::jthread> threads;

  void run(const std::stop_token& stop, std::size_t worker) {
    std::size_t seen = 0;
    while (true) {
      const Task* batch_task = nullptr;
      std::size_t batch_count = 0;
      {
        std::unique_lock lock(mutex);
        if (!wake.wait(lock, stop, [&] { return generation != seen; })) return;
        seen = generation;
        batch_task = task;
        batch_count = count;
      }
      while (!failed.load(std::memory_order_relaxed)) {
        const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
        if (index >= batch_count) break;
        try {
          (*batch_task)(index, worker);
        } catch (...) {
          const std::lock_guard lock(mutex);
          if (!error) error = std::current_exception();
          failed.store(true, std::memory_order_relaxed);
        }
      }
      const std::lock_guard lock(mutex);
      if (++reported == threads.size()) done.notify_one();
    }
  }
};

ThreadPool::ThreadPool(std::size_t n_threads) : state_(std::make_unique<State>()) {
  if (n_threads == 0) throw std::invalid_argument("ThreadPool: the number of threads must be at least 1");
  state_->threads.reserve(n_threads);
  for (std::size_t w = 0; w < n_threads; ++w) {
    state_->threads.emplace_back(
        [state = state_.get(), w](const std::stop_token& stop) { state->run(stop, w); });
  }
}

ThreadPool::~ThreadPool() = default;

std::size_t ThreadPool::size() const noexcept { return state_->threads.size(); }

void ThreadPool::parallel_for(std::size_t n, const Task& fn) {
  if (n == 0) return;
  State& s = *state_;
  const std::lock_guard batch_lock(s.batch_mutex);
  std::exception_ptr error;
  {
    std::unique_lock lock(s.mutex);
    s.task = &fn;
    s.count = n;
    s.next.store(0, std::memory_order_relaxed);
    s.failed.store(false, std::memory_order_relaxed);
    s.error = nullptr;
    s.reported = 0;
    ++s.generation;
    s.wake.notify_all();
    s.done.wait(lock, [&] { return s.reported == s.threads.size(); });
    s.task = nullptr;
    error = std::exchange(s.error, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace cbfit
