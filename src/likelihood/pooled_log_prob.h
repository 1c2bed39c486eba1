#pragma once
// The log-probability of a batch of positions (log_prob_batch's values), shared among the workers
// of a thread pool.
//
// The work of a batch is, for every band, one run of the band's light-curve model over the
// positions inside the bounds, then that band's spline fits and chi-squares. Laid out band after
// band, its (band, position) pairs are cut into pieces of consecutive pairs, as equal as they come:
// a piece is a part of one band's run, or the end of one band's run and the start of the next. The
// workers take the pieces; a piece runs each band it touches once, over its positions. Then the
// calling thread adds up the bands' terms of every position, in band order. So every model run
// keeps many positions (a run's cost per position falls steeply with its size), and the pieces
// split the runs of a few bands evenly over the workers.
//
// Reproducibility: the runtime's kernels may round a position's model values differently in runs
// of different shapes, so the cut depends on the batch and on the number of pieces alone, never on
// the pool: the values, and with them a seeded chain, are the same whatever the number of workers.
// Batches larger than the capacity go in turns of the capacity.
//
// Ownership: the problem's pointees, the ranges and the pool are borrowed and must outlive the
// object. Threads: one thread at a time calls it (the pool's caller); the pool's workers run the
// pieces, each with a workspace of its own. Errors: those of log_prob_batch, from any worker,
// rethrown in the calling thread; std::invalid_argument for a zero capacity or piece count.
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "likelihood/likelihood.h"
#include "parameters/layout.h"
#include "sampler/thread_pool.h"

namespace cbfit {

// The fewest (band, position) pairs worth a piece of their own: below it the fixed cost of a model
// run outweighs what another worker gains.
inline constexpr std::size_t kMinPiecePairs = 10;

// The number of pieces a batch of `pairs` (band, position) pairs is cut into: one per
// kMinPiecePairs pairs, at least 1 and at most max_pieces.
[[nodiscard]] std::size_t piece_count(std::size_t pairs, std::size_t max_pieces) noexcept;

class PooledLogProb {
 public:
  // Batches of up to `capacity` positions in one turn, cut into at most `max_pieces` pieces.
  PooledLogProb(const FitProblem& problem, std::span<const Range> ranges, std::size_t capacity, std::size_t max_pieces,
                ThreadPool& pool);

  // log_prob of every position (`out.size()` positions, row-major in `positions`).
  void operator()(std::span<const double> positions, std::span<double> out);

 private:
  void evaluate_turn(std::span<const double> positions, std::span<double> out, std::size_t dim);

  FitProblem problem_;  // pointers only: copied
  std::span<const Range> ranges_;
  std::size_t capacity_;
  std::size_t max_pieces_;
  ThreadPool* pool_;
  std::vector<std::unique_ptr<LikelihoodWorkspace>> workspaces_;  // one per worker of the pool
  std::vector<std::size_t> inside_;                               // the positions of a turn that lie inside the bounds
  std::vector<double> terms_;                                     // [band][inside position] log-likelihoods
  std::vector<double> joint_y_;  // with a joint model error: [band][inside position] projections (K each)
};

}  // namespace cbfit
