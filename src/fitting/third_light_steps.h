#pragma once
// Exact Gibbs steps for the free third lights. Band b's light curve is linear in its l3
// (F = F0 + l3 (1 - F0)), the errors and the model error's covariance do not depend on it, and no
// other band's term does, so given every other parameter the log-probability is a quadratic in
// each free l3, L(l3) = L(p) + s (l3 - p) + c (l3 - p)^2 with c < 0, and the free l3's are
// independent: each one's conditional is a Gaussian of mean p - s / (2 c) and variance -1 / (2 c)
// truncated to its range (a Gaussian prior on it adds its own terms). A step runs band b's model
// once over the half's walkers, at each walker's own l3 p and at the farthest of the range's ends
// and middle; the curve at any other l3 follows from these two by the linearity. It finds s and c
// from the band's log-likelihood at p, that node and the next farthest, draws each l3 from its
// conditional, scores the band's curve at the drawn value, and stores the walker's log-probability
// summed afresh over the bands (exact as far as the model is linear in l3: the shipped surrogates
// are, to their float32 rounding; a band without a free l3 costs one more model run).
//
// Threads: a ThirdLightSteps belongs to one sampler; with a pool, the bands' model runs go to its
// workers (one task per band, each on a workspace of its own), the draws stay on the calling
// thread, so the values and draws do not depend on the pool. Ownership: the problem's pointees
// and the pool are borrowed and must outlive the object. Errors: those of band_terms; nothing is
// changed by an update that throws. std::invalid_argument for more walkers than the capacity.
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "likelihood/likelihood.h"
#include "sampler/conditional_update.h"
#include "sampler/thread_pool.h"

namespace cbfit {

// The quadratic through (x[0], y[0]), (x[1], y[1]), (x[2], y[2]) (distinct x) as
// y[0] + slope (x - x[0]) + curvature (x - x[0])^2.
struct Quadratic {
  double slope = 0.0;
  double curvature = 0.0;
};
[[nodiscard]] Quadratic quadratic_through(const std::array<double, 3>& x, const std::array<double, 3>& y) noexcept;

// A draw from the normal distribution of mean `mean` and standard deviation `sd` (> 0) truncated to
// [lo, hi] (lo <= hi), by inversion of the normal distribution function on the side of the
// interval's smaller tail (one uniform draw), or, for an interval beyond 30 sd from the mean, by
// rejection from a truncated exponential (Robert 1995; one or more pairs of uniform draws).
[[nodiscard]] double truncated_normal(double mean, double sd, double lo, double hi, std::mt19937_64& rng);

class ThirdLightSteps final : public ConditionalUpdate {
 public:
  // `ranges`: the bounds of theta (each free l3's range is its entry); `capacity`: the most walkers
  // of one update; `pool`: optional.
  ThirdLightSteps(const FitProblem& problem, std::span<const Range> ranges, std::size_t capacity,
                  ThreadPool* pool = nullptr);

  // The places in theta of the free third lights this step draws (those of a range wider than 0).
  [[nodiscard]] std::span<const std::size_t> indices() const noexcept { return index_; }

  // One draw of every free l3 of every walker of `walkers` whose log-probability is finite, in
  // walker order and, per walker, in band order.
  void update(std::span<double> positions, std::size_t ndim, std::span<const std::size_t> walkers,
              std::span<double> log_probs, double beta, std::mt19937_64& rng) override;

 private:
  void evaluate_band(std::size_t task, std::span<const double> positions, std::size_t ndim, std::size_t worker);
  void evaluate_new(std::size_t band, std::span<const double> positions, std::size_t ndim, std::size_t worker);
  void for_each_band(std::size_t tasks, const std::function<void(std::size_t, std::size_t)>& run);

  FitProblem problem_;
  std::vector<Range> ranges_;
  std::size_t capacity_;
  ThreadPool* pool_;
  std::vector<std::size_t> band_;                                 // per task: the band
  std::vector<std::size_t> index_;                                // per task: its l3's place in theta
  std::vector<std::unique_ptr<LikelihoodWorkspace>> workspaces_;  // one per worker
  std::vector<std::vector<double>> theta_;                        // per worker: one row of scratch
  std::vector<std::size_t> active_;         // the walkers of an update with a finite log-probability
  std::vector<double> nodes_;               // [task][active walker][3] values of l3
  std::vector<double> values_;              // [task][active walker][3] the band's log-likelihood there
  std::vector<std::vector<float>> model_;   // per task: the model curves at [active walker][p, far node]
  std::vector<std::vector<float>> curves_;  // per worker: the curves of one scoring
  std::vector<double> drawn_;               // [task][active walker] the drawn l3
  std::vector<double> drawn_values_;        // [band][active walker] the band's log-likelihood at the new position
};

}  // namespace cbfit
