#pragma once
// A fixed set of worker threads that run batches of indexed calls.
//
// parallel_for(n, fn) calls fn(index, worker) once for every index in [0, n), spread over the
// pool's threads, and returns when all calls have finished. `worker` lies in [0, size()) and
// names the thread making the call, so a caller may keep scratch space per worker; two calls with
// the same worker never overlap. The calling thread only waits.
//
// Errors: if a call throws, the indices not yet started are skipped, the batch is waited out, and
// the first exception is rethrown in the calling thread; the pool stays usable.
// Threads: one batch at a time (concurrent parallel_for calls are serialised); calling
// parallel_for from inside fn deadlocks. The destructor stops and joins every thread.
#include <cstddef>
#include <functional>
#include <memory>

namespace cbfit {

class ThreadPool {
 public:
  using Task = std::function<void(std::size_t index, std::size_t worker)>;

  // Starts n_threads threads; throws std::invalid_argument for zero and std::system_error when a
  // thread cannot be started (those already started are joined).
  explicit ThreadPool(std::size_t n_threads);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  [[nodiscard]] std::size_t size() const noexcept;
  void parallel_for(std::size_t n, const Task& fn);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace cbfit
