#pragma once
// A fixed set of workers that run batches of indexed calls: the calling thread and size() - 1
// threads of the pool's own.
//
// parallel_for(n, fn) calls fn(index, worker) once for every index in [0, n), spread over the
// workers, and returns when all calls have finished. `worker` lies in [0, size()) and names the
// worker making the call (0 is the thread that called parallel_for), so a caller may keep scratch
// space per worker; two calls with the same worker never overlap. The calling thread takes indices
// like the others instead of only waiting, so a batch starts without a hand-off, and a pool of
// one thread starts no thread at all.
//
// Hand-off: after a batch the pool's threads watch for the next one for a short while
// (kWatchTime, keeping their cores) before they go to sleep; batches that follow one another
// closely, such as the half-steps of a sampler, so start without a wake-up. The calling thread
// waits for the last calls of a batch the same way.
//
// Errors: if a call throws, the indices not yet started are skipped, the batch is waited out, and
// the first exception is rethrown in the calling thread; the pool stays usable. A batch of 2^32
// or more indices: std::invalid_argument.
// Threads: one batch at a time (concurrent parallel_for calls are serialised); calling
// parallel_for from inside fn deadlocks. The destructor stops and joins every thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace cbfit {

class ThreadPool {
 public:
  using Task = std::function<void(std::size_t index, std::size_t worker)>;

  // How long a thread watches for the next batch, or the caller for the end of its batch, before
  // it sleeps.
  static constexpr std::chrono::microseconds kWatchTime{200};

  // A pool of n_threads workers (the caller and n_threads - 1 threads); throws
  // std::invalid_argument for zero and std::system_error when a thread cannot be started (those
  // already started are joined).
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
