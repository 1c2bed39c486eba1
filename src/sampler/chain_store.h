#pragma once
// The chain store: one HDF5 file holding every step of an ensemble run, laid out as Python's
// emcee (3.x) HDF5 backend lays out its files, so emcee.backends.HDFBackend can read it:
//   group "mcmc", attributes version (text), nwalkers, ndim, iteration (integers), has_blobs (0);
//   "mcmc/chain"    (iteration, nwalkers, ndim) float64, element [s][w][k] = walker w's value of
//                   parameter k after step s;
//   "mcmc/log_prob" (iteration, nwalkers) float64;
//   "mcmc/accepted" (nwalkers) float64, accepted proposals per walker so far;
//   optionally the attribute "seed" of group "mcmc" (uint64), the seed of the run that wrote it.
// A store that may be continued later (enable_resume) also holds, in group "mcmc": the text
// attribute "resume_fingerprint" (what the run that wrote it depends on) and the uint8 dataset
// "resume_state", a text of lines "cbfit-resume 1", "iteration <n>", "accepted <per walker>",
// "generator <the random generator's state>", "end": the run's state after its first n steps,
// replaced in one write after the steps it counts have reached the file. Without
// enable_resume neither is written.
// Objects carry no modification times, so equal contents give equal files.
// The step datasets are chunked and grow by a row per step, one step or a block of steps at a time.
// "iteration" is raised only after the steps' rows have been flushed to the file, and the file is
// flushed again after it, so a run that stops part-way (error, crash, full disk) leaves the steps
// appended so far readable and counts no other.
// Every HDF5 call is checked; the library's own error printing is off during our calls, and a
// failure is one OutputError with the system's reason.
//
// Ownership: a ChainStore owns its open file and closes it on destruction. The read functions
// open and close the file themselves; they also work while a ChainStore of this process still
// holds the file open.
// Threads: HDF5 calls are made on the calling thread; use a store from one thread at a time.
// Errors: OutputError naming the file when it cannot be created, written or read back, or lacks
// the layout above (a store is the program's own output). Wrong argument sizes: std::invalid_argument.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sampler/chain_description.h"
#include "util/chain.h"  // Chain, LogProbs

namespace cbfit {

class ChainStore {
 public:
  // Where a continuable store's run can carry on: its first `iteration` steps (chain and
  // log-probabilities), the accepted proposals per walker after them, and the generator's state
  // then (as written by operator<< of the generator).
  struct ResumePoint {
    std::string fingerprint;
    std::optional<std::uint64_t> seed;
    std::size_t iteration = 0;
    std::vector<double> accepted;
    std::string generator;
    Chain chain;
    LogProbs log_prob;
  };

  // Creates `path` anew (whatever has the name is removed first, a symbolic link itself and never
  // its target; a folder is refused), laid out for `nwalkers` walkers and
  // `ndim` parameters, with no steps. Throws std::invalid_argument for a zero count.
  [[nodiscard]] static ChainStore reset(const std::filesystem::path& path, std::size_t nwalkers, std::size_t ndim);

  ChainStore(ChainStore&&) noexcept;
  ChainStore& operator=(ChainStore&&) noexcept;
  ~ChainStore();

  // Appends one step: positions (nwalkers * ndim, walker-major), log-probabilities (nwalkers) and
  // the running accepted counts (nwalkers); then flushes the file.
  void append_step(std::span<const double> positions, std::span<const double> log_probs,
                   std::span<const double> accepted);
  // Appends several steps at once (their positions and log-probabilities one step after the
  // other; the accepted counts after the last), with one flush as for a single step.
  void append_steps(std::span<const double> positions, std::span<const double> log_probs,
                    std::span<const double> accepted);

  // Opens the continuable store at `path` for writing again, its steps cut back to those of
  // `point` (read from it by read_resume_point): later appends follow them. Never through a
  // symbolic link.
  [[nodiscard]] static ChainStore reopen(const std::filesystem::path& path, const ResumePoint& point);

  // Records the run's random seed as the attribute "seed" of group "mcmc"; call once.
  void set_seed(std::uint64_t seed);

  // Makes the store continuable (see above), for runs of this `fingerprint`; call once, before
  // any step.
  void enable_resume(std::string_view fingerprint);
  [[nodiscard]] bool resumable() const noexcept;
  // Records that the run's state after the first `iteration` stored steps is `accepted` and
  // `generator`; ignored unless resumable(). Flushes the file.
  void set_resume_point(std::size_t iteration, std::span<const double> accepted, std::string_view generator);

  [[nodiscard]] const std::filesystem::path& path() const noexcept;
  [[nodiscard]] std::size_t nwalkers() const noexcept;
  [[nodiscard]] std::size_t ndim() const noexcept;
  [[nodiscard]] std::size_t iteration() const noexcept;  // steps appended so far

 private:
  struct Impl;
  explicit ChainStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

using ResumePoint = ChainStore::ResumePoint;

// Keeps the HDF5 library from shutting itself down when the process exits. Call once, before any
// other HDF5 use (later calls change nothing). After a write failed for lack of disk space a store
// can never be closed cleanly: its ChainStore closes it as far as it can (the completed steps stay
// readable), and the library's own shutdown would only retry in a loop and print a notice.
void skip_hdf5_shutdown_at_exit() noexcept;

// The first "iteration" rows of "mcmc/chain" of the store at `path`.
[[nodiscard]] Chain read_chain(const std::filesystem::path& path);
// The attribute "seed" of the store at `path`, or nothing when it has none.
[[nodiscard]] std::optional<std::uint64_t> read_seed(const std::filesystem::path& path);
// The first "iteration" rows of "mcmc/log_prob" of the store at `path`.
[[nodiscard]] LogProbs read_log_prob(const std::filesystem::path& path);
// The resume point of the store at `path` (iteration 0 and no generator state before its first
// recorded point); nothing when it was not written continuable. OutputError when it cannot be
// read or its parts do not fit together.
[[nodiscard]] std::optional<ResumePoint> read_resume_point(const std::filesystem::path& path);

}  // namespace cbfit
