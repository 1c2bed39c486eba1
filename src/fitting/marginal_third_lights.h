#pragma once
// The free third lights integrated out analytically. Band b's log-likelihood is a quadratic in its
// l3 (band_third_light_terms), no other band's depends on it, and the prior of each free l3 is
// uniform over its range, so the posterior of the other parameters is known in closed form with
// every free l3 integrated out (marginal_third_light per band), and each l3's conditional given
// them is a normal distribution truncated to its range. The sampler then moves over the reduced
// coordinates (theta without the integrated l3's, in theta's order), and every recorded step is
// completed: each integrated l3 drawn from its conditional, and the joint log-probability of the
// completed point (log_prob's value there, to the float32 rounding of the model) recorded.
//
// With a model error shared by the bands (problem.joint_model_error) the bands' l3's couple: band
// b's projection is y0_b - l3_b v_b, so the log-likelihood is a quadratic in all integrated l3's
// at once, -1/2 [sum_b chi2_b(l3_b) - |y0 - V l|^2] + const, of precision diag(chi2's curvatures) -
// V^T V. The integral over their box is then the normal's normaliser times its mass inside the box
// (box_normal.h), and a completion draws all of them at once from the normal restricted to the box
// (draw_in_box: exact but for the rare Gibbs sweeps, counted in draw_counts()).
//
// Integrated are the free l3's of a range wider than 0; a prior on one of them is refused
// (std::invalid_argument). The terms of each position evaluated are kept (keyed by its reduced
// coordinates, bit for bit) for kKeptCompletions completions after it was last evaluated or
// completed, so completing a step costs no model run, also for walkers that a tempered ensemble
// swaps in from a hotter level (a position no longer kept is evaluated again, alone).
//
// Threads: one thread at a time calls an object; with a pool, the model runs go to its workers,
// each on a workspace of its own: each band's positions are cut into pieces by the batch and
// `max_pieces` alone (piece_count of pooled_log_prob.h over the (band, position) pairs, shared out
// among the bands), one task per piece, so the values do not depend on the pool. Ownership: the problem's pointees, the
// ranges and the pool are borrowed and must outlive the object. Errors: those of band_terms; std::invalid_argument for
// a zero capacity.
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "fitting/box_normal.h"
#include "likelihood/likelihood.h"
#include "likelihood/pooled_log_prob.h"
#include "sampler/ensemble_sampler.h"
#include "sampler/thread_pool.h"

namespace cbfit {

// How far (in flux) a light-curve model may stray from (1 - l3) F0 + l3 (its float32 rounding is
// some 1e-7).
inline constexpr double kThirdLightLawTolerance = 1e-5;

// How many completions (steps) the terms of a position are kept for after their last use.
inline constexpr std::size_t kKeptCompletions = 64;

class MarginalThirdLights {
 public:
  // `ranges`: the bounds of theta; `capacity`: the positions of one model run (larger batches go
  // in turns); `pool`: optional; `max_pieces`: see above (1: one model run per band and turn).
  MarginalThirdLights(const FitProblem& problem, std::span<const Range> ranges, std::size_t capacity,
                      ThreadPool* pool = nullptr, std::size_t max_pieces = 1);

  [[nodiscard]] std::size_t full_dim() const noexcept { return ranges_.size(); }
  [[nodiscard]] std::size_t reduced_dim() const noexcept { return kept_.size(); }
  // The places in theta of the third lights integrated out, and of the coordinates kept.
  [[nodiscard]] std::span<const std::size_t> indices() const noexcept { return index_; }
  [[nodiscard]] std::span<const std::size_t> kept() const noexcept { return kept_; }

  // The closed forms hold for light-curve models whose curve follows (1 - l3) F0 + l3 exactly (the
  // shipped surrogates do, to their float32 rounding): checked for each integrated band at the
  // first (up to) 4 rows of `positions` (full_dim values each) by a model run at its range's two
  // ends. ModelError naming the model file when the curve strays by more than
  // kThirdLightLawTolerance.
  void check_third_light_law(std::span<const double> positions) const;

  // Rows of theta (full_dim values each) without the integrated entries.
  [[nodiscard]] std::vector<double> reduce(std::span<const double> positions) const;

  // The log-probability with the integrated l3's integrated out (the flat prior's constants left
  // out as log_prob leaves them) of every position of `positions` (out.size() rows of
  // reduced_dim values): -infinity outside the kept coordinates' bounds.
  void log_prob(std::span<const double> positions, std::span<double> out);

  // Completes the rows of `positions` (reduced): each integrated l3 drawn from its conditional, in
  // row order and, per row, band order (one truncated_normal each), into `full` (full_dim values
  // per row), and the joint log-probability of each completed row into `joint`. A row of
  // log-probability -infinity gets its l3's at their ranges' low ends and -infinity.
  void complete(std::span<const double> positions, std::span<const double> log_probs, std::span<double> full,
                std::span<double> joint, std::mt19937_64& rng);

  // With a joint model error: how many completions drew their l3's by each BoxDrawKind.
  [[nodiscard]] const std::array<std::size_t, 3>& draw_counts() const noexcept { return draw_counts_; }

  // The sampler's log-probability and step completion.
  [[nodiscard]] BatchLogProbFn log_prob_fn();
  [[nodiscard]] StepCompletion completion();

 private:
  struct Terms {
    double fixed = 0.0;               // every other band's log-likelihood plus the prior's terms
    std::vector<ThirdLightTerms> l3;  // per integrated l3
    std::size_t used = 0;             // the completion it was last evaluated or used in
    // With a joint model error: the summed projection at l = 0 (K values), each integrated band's
    // v (K values each) and the l3's conditional normal (none: not positive definite).
    std::vector<double> joint_y0;
    std::vector<double> joint_v;
    std::optional<BoxNormal> normal;
  };
  // With a joint model error: the integrated part of the log-likelihood at l (the integrated
  // l3's), and the terms' normal with the value of the integral over the box.
  [[nodiscard]] double joint_value(const Terms& terms, std::span<const double> l) const;
  [[nodiscard]] double joint_marginal(Terms& terms) const;
  void evaluate_turn(std::span<const double> positions, std::span<double> out);
  void evaluate_piece(std::size_t band, std::size_t first, std::size_t last, std::size_t worker);
  void expand(std::span<const double> reduced, std::span<double> full) const;
  [[nodiscard]] std::string key_of(std::span<const double> reduced) const;

  FitProblem problem_;
  std::vector<Range> ranges_;
  std::vector<Range> kept_ranges_;
  std::size_t capacity_;
  ThreadPool* pool_;
  std::size_t max_pieces_;
  std::vector<std::size_t> index_;                                // per integrated l3: its place in theta
  std::vector<std::size_t> kept_;                                 // the places of the kept coordinates
  std::vector<std::ptrdiff_t> integrated_;                        // per band: its integrated l3's number, or -1
  std::vector<std::unique_ptr<LikelihoodWorkspace>> workspaces_;  // one per worker
  std::vector<ThirdLightScratch> scratch_;                        // one per worker
  std::vector<std::size_t> inside_;                               // the positions of a turn inside the bounds
  std::vector<double> expanded_;                                  // their full rows, the l3's at the ranges' low ends
  std::vector<double> band_values_;                               // [band][inside position] a band's log-likelihood
  std::vector<ThirdLightTerms> band_terms_;                       // [band][inside position] an integrated band's terms
  std::size_t joint_rank_ = 0;                                    // K with a joint model error, else 0
  std::vector<Range> integrated_ranges_;                          // per integrated l3: its range
  std::vector<double> band_joint_;                                // [band][inside position] 2K values: y (or y0) and v
  std::array<std::size_t, 3> draw_counts_{};
  std::vector<double> drawn_;  // one completion's drawn l3's
  std::unordered_map<std::string, Terms> known_;
  std::size_t completions_ = 0;
};

}  // namespace cbfit
