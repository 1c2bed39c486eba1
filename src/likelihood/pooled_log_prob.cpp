/*
 * Scores a batch of positions in turns of at most the capacity. Each turn first sets positions
 * outside the bounds to minus infinity, then spreads the (band, position) pairs of the rest over
 * the pool. Workers write to disjoint slots of shared arrays, so they need no lock, and the
 * calling thread sums those slots only after parallel_for is done. The buffers are reused from
 * turn to turn, so calls on one object must not overlap.
 */
#include "likelihood/pooled_log_prob.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace cbfit {

// The division rounds down: 45 pairs with max_pieces 8 give 4 pieces, and 7 pairs give 0, raised
// to 1. The inner max keeps the upper bound from falling below the lower one, which std::clamp
// requires.
std::size_t piece_count(std::size_t pairs, std::size_t max_pieces) noexcept {
  return std::clamp<std::size_t>(pairs / kMinPiecePairs, 1, std::max<std::size_t>(max_pieces, 1));
}

PooledLogProb::PooledLogProb(const FitProblem& problem, std::span<const Range> ranges, std::size_t capacity,
                             std::size_t max_pieces, ThreadPool& pool)
    : problem_(problem), ranges_(ranges), capacity_(capacity), max_pieces_(max_pieces), pool_(&pool) {
  if (capacity_ == 0 || max_pieces_ == 0) {
    throw std::invalid_argument("pooled log-probability: the capacity and the number of pieces must be positive");
  }
  for (std::size_t w = 0; w < pool.size(); ++w)
    workspaces_.push_back(std::make_unique<LikelihoodWorkspace>(problem, capacity_));
  inside_.reserve(capacity_);
  terms_.resize(problem.lc_sessions->size() * capacity_);
  if (problem.joint_model_error != nullptr)
    joint_y_.resize(problem.lc_sessions->size() * capacity_ * problem.joint_model_error->rank);
}

void PooledLogProb::operator()(std::span<const double> positions, std::span<double> out) {
  const std::size_t count = out.size();
  if (count == 0) return;
  const std::size_t dim = positions.size() / count;
  for (std::size_t first = 0; first < count; first += capacity_) {
    const std::size_t rows = std::min(capacity_, count - first);
    evaluate_turn(positions.subspan(first * dim, rows * dim), out.subspan(first, rows), dim);
  }
}

void PooledLogProb::evaluate_turn(std::span<const double> positions, std::span<double> out, std::size_t dim) {
  inside_.clear();
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (inside_bounds(positions.subspan(i * dim, dim), ranges_))
      inside_.push_back(i);
    else
      out[i] = -std::numeric_limits<double>::infinity();
  }
  const std::size_t n = inside_.size();
  // Also guards the divisions by n below.
  if (n == 0) return;
  const std::size_t bands = problem_.lc_sessions->size();
  const std::size_t pairs = bands * n;
  const std::size_t pieces = piece_count(pairs, max_pieces_);
  // Pair p is band p / n at inside position p % n; its term goes to terms_[p].
  pool_->parallel_for(pieces, [&](std::size_t piece, std::size_t worker) {
    LikelihoodWorkspace& ws = *workspaces_[worker];
    // With 3 bands and 8 inside positions, 24 pairs make 2 pieces: the first takes band 0 and rows
    // 0-3 of band 1, the second rows 4-7 of band 1 and band 2.
    const std::size_t last = (piece + 1) * pairs / pieces;
    for (std::size_t pair = piece * pairs / pieces; pair < last;) {
      const std::size_t band = pair / n, row = pair % n;
      const std::size_t rows = std::min(last - pair, n - row);
      ws.evaluator.clear();
      for (std::size_t r = row; r < row + rows; ++r)
        ws.evaluator.add_position(positions.subspan(inside_[r] * dim, dim));
      band_terms(problem_, band, ws, std::span<double>(terms_).subspan(pair, rows));
      if (problem_.joint_model_error != nullptr) {
        const std::size_t k = problem_.joint_model_error->rank;
        // Copied out at once, because this worker's next run reuses the workspace.
        std::copy_n(ws.joint_y.begin(), rows * k, joint_y_.begin() + static_cast<std::ptrdiff_t>(pair * k));
      }
      pair += rows;
    }
  });
  // The bands' terms of each position, added in band order whoever computed them.
  for (std::size_t r = 0; r < n; ++r) {
    double total = 0.0;
    for (std::size_t b = 0; b < bands; ++b) total += terms_[b * n + r];
    if (problem_.joint_model_error != nullptr) {
      const std::size_t k = problem_.joint_model_error->rank;
      std::vector<double>& y = workspaces_.front()->joint_sum;  // the workers are done: free to use
      // The projections must be summed over the bands before the correction, which depends on the
      // squared norm of the sum, not on a sum of per-band norms.
      std::fill_n(y.begin(), k, 0.0);
      for (std::size_t b = 0; b < bands; ++b)
        for (std::size_t a = 0; a < k; ++a) y[a] += joint_y_[(b * n + r) * k + a];
      total += joint_correction(*problem_.joint_model_error, y.data());
    }
    if (has_prior_terms(problem_)) total += log_prior_terms(positions.subspan(inside_[r] * dim, dim), problem_);
    out[inside_[r]] = total;
  }
}

}  // namespace cbfit
