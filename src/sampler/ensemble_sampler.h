#pragma once
// An affine-invariant ensemble sampler of Goodman and Weare's kind. Its moves (move.h) form a
// weighted list: by default the stretch move alone (stretch_move.h); a MoveMixture gives a mixture
// of it with the differential-evolution move (de_move.h) and the mirror move (mirror_move.h).
// Every move's proposal is decided by the one acceptance rule of move.h.
//
// Every step shuffles the walkers into two halves and updates them in turn, the second against
// the already-updated first. A NaN returned by the log-probability counts as minus infinity.
// Every step goes to the run's one record (chain_record.h), which appends the steps to the store in
// blocks, and the steps not yet stored when the run ends, also by an error.
//
// Reproducibility: all random draws come from the caller's generator on the calling thread in a
// fixed order, so a given seed yields the same chain with or without a pool, whatever the
// number of threads.
// Vectorised log-probability: the sampler hands all proposals of a half-step to one call of a
// batch log-probability. Without a pool that call runs in the calling thread; with a pool the
// batch is split into one contiguous share per worker, each share one call on its worker.
// Threads: only the log-probability runs on the pool's workers, with the worker's index (0
// without a pool); it must be safe to call concurrently. The sampler, its random draws and the
// store are used by the calling thread alone.
// Ownership: the store and the pool are borrowed and must outlive the sampler; either may be
// null (no file; every call on the calling thread).
// Errors: an exception from the log-probability (on any worker) or from the store ends
// run_mcmc and reaches its caller; the steps completed before it stay recorded, here and in the
// store. Bad sizes or counts: std::invalid_argument.
#include <cstddef>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "sampler/chain_record.h"
#include "sampler/chain_store.h"
#include "sampler/conditional_update.h"
#include "sampler/mirror_move.h"
#include "sampler/move.h"
#include "sampler/thread_pool.h"

namespace cbfit {

// The log-probability of one position (ndim values, valid only during the call), evaluated on
// worker `worker` of the pool (0 without a pool).
using LogProbFn = std::function<double(std::span<const double> theta, std::size_t worker)>;
// The log-probabilities of out.size() positions (row-major, ndim values each, valid only during
// the call) into `out`, evaluated on worker `worker` of the pool (0 without a pool).
using BatchLogProbFn =
    std::function<void(std::span<const double> positions, std::span<double> out, std::size_t worker)>;

// The moves of the sampler: each half-step uses the differential-evolution move with probability
// `differential_evolution` and the stretch move otherwise (one uniform draw before the half-step's
// proposals, made only when both moves have a share: a share of 0 draws exactly what the stretch
// move alone draws). A half-step whose other half has fewer than two walkers, which happens only
// with two or three walkers, leaves the differential-evolution move out of its choice.
// With a `mirror` share above 0, a first uniform draw makes the half-step a mirror move of
// `mirror_axis` with that probability, before the choice above; a share of 0 draws nothing more.
struct MoveMixture {
  double differential_evolution = 0.0;  // in [0, 1]; 0: the stretch move alone
  double mirror = 0.0;                  // in [0, 1]; 0: no mirror moves
  MirrorAxis mirror_axis{};
};
// The weighted list of a mixture, in the order mirror, differential evolution, stretch, each with
// the weight its share gives it (a move of weight 0 is left out).
[[nodiscard]] MoveList move_list(const MoveMixture& moves);

// The inverse temperatures of a geometric ladder of `levels` levels (at least 1) for `ndim`
// parameters: beta_k = r^-k with r = 1 + sqrt(2 / ndim). For a Gaussian target the spread of the
// log-probability grows as sqrt(ndim / 2), so this spacing keeps neighbouring levels overlapping
// (a little closer than ladders aiming at a quarter of the swaps accepted).
[[nodiscard]] std::vector<double> geometric_ladder(std::size_t levels, std::size_t ndim);

// What each step records when the sampled coordinates are not the ones to record (for example when
// some are integrated out analytically): `complete` makes, from the ensemble's positions (nwalkers
// rows of ndim values) and log-probabilities, the recorded positions (nwalkers rows of
// recorded_dim values) and their log-probabilities, drawing any randomness from `rng`. It runs on
// the sampler's thread after every step (before the stuck-walker rule looks at the step) and
// changes nothing the sampler keeps; the record, the store and get_chain/get_log_prob hold what
// it makes.
struct StepCompletion {
  std::size_t recorded_dim = 0;
  std::function<void(std::span<const double> positions, std::span<const double> log_probs,
                     std::span<double> recorded_positions, std::span<double> recorded_log_probs, std::mt19937_64& rng)>
      complete;
};

// The mixture of full mode: mostly differential evolution, for its reach along correlated and
// curved valleys and between modes, with a fifth of stretch moves.
inline constexpr MoveMixture kMixedMoves{0.8};

class EnsembleSampler {
 public:
  // Requires ndim >= 1, nwalkers >= 2 * ndim, a callable log_prob, and a store (if any) laid out
  // for nwalkers and ndim.
  EnsembleSampler(std::size_t nwalkers, std::size_t ndim, LogProbFn log_prob, ChainStore* store,
                  ThreadPool* pool = nullptr);
  // The same with a batch log-probability. For a given seed both give the same chain when the two
  // functions give the same values.
  EnsembleSampler(std::size_t nwalkers, std::size_t ndim, BatchLogProbFn log_prob, ChainStore* store,
                  ThreadPool* pool = nullptr);
  // The same, recording what `completion` makes of every step (a store, if any, laid out for
  // nwalkers and completion.recorded_dim >= 1). Without a completion function it records the
  // ensemble as it is.
  EnsembleSampler(std::size_t nwalkers, std::size_t ndim, BatchLogProbFn log_prob, ChainStore* store,
                  StepCompletion completion, ThreadPool* pool = nullptr);

  // The moves of every later step (default: the stretch move alone). Throws std::invalid_argument
  // for a share outside [0, 1], or a mirror share above 0 with a mirror axis beyond ndim.
  void set_moves(MoveMixture moves);
  // The moves of every later step as a weighted list. A half-step takes one move of the list:
  // among the moves usable against its other half, entry i with probability w_i / (w_i + the
  // weights after it) when no earlier entry was taken, by one uniform draw made only when that
  // probability lies strictly between 0 and 1; then the move's proposals, in walker order; then,
  // after the evaluations, one uniform draw U per walker, in walker order. When no move of the
  // list is usable, the stretch move. Throws std::invalid_argument for an empty list, a missing
  // move, or a weight that is not finite and above 0.
  void set_moves(MoveList moves);

  // Moves stuck walkers (stuck_walkers.h) in the second half of the first `until` recorded steps
  // (a burn-in): the steps after the (until / 2)-th recorded one, up to the until-th, are cut
  // into windows of kStuckWalkerWindow steps; after each window but the first, each walker stuck
  // in it and the one before takes the position and log-probability of a walker drawn uniformly
  // from those that are not (one uniform_below draw per stuck walker, in walker order, after the
  // step). 0 (the default): never; nothing is drawn. walkers_moved() counts the moves made.
  void set_stuck_walker_rule(std::size_t until) noexcept { stuck_until_ = until; }

  // An exact conditional update (conditional_update.h) of the movers after every half-step's
  // acceptance draws, at every level of a ladder, before the next half-step; its draws follow the
  // half-step's. Null (the default): none, and nothing more drawn. The update is borrowed through
  // the shared pointer and used by this sampler's thread only.
  void set_conditional_update(std::shared_ptr<ConditionalUpdate> update) noexcept { update_ = std::move(update); }

  // Parallel tempering: besides the ensemble of the target (inverse temperature 1), one ensemble
  // of nwalkers per further entry of `betas` samples the target's log-probability times that
  // inverse temperature, each from the same starting positions. Every step updates the levels in
  // ladder order, each as a step of its own (a shuffle and two half-steps, the log-probability
  // differences of the acceptance multiplied by its beta), and then, from the hottest pair down,
  // proposes to swap the walkers of each two neighbouring levels: walker i of the colder with
  // walker p_i of the hotter (p a shuffle), accepted when (beta_cold - beta_hot) (L_hot - L_cold)
  // > ln U, one U per pair. Only the target's ensemble is recorded, counted in the acceptance
  // fractions and looked after by the stuck-walker rule. {1} (the default): no tempering, and
  // nothing more drawn. Throws std::invalid_argument unless betas[0] == 1 and the betas fall
  // strictly and stay above 0.
  void set_temperature_ladder(std::vector<double> betas);
  // Accepted swaps per proposed swap between each level and the next hotter one.
  [[nodiscard]] std::vector<double> swap_acceptance() const;
  [[nodiscard]] std::size_t walkers_moved() const noexcept { return walkers_moved_; }

  // Runs `nsteps` steps from `initial` (nwalkers * ndim values, walker-major), appending each
  // step to the recorded chain and to the store. The starting positions are not a step; their
  // log-probabilities are evaluated first. With `progress`, a progress display over the steps
  // is written to stderr. A further call continues the record from its own `initial`.
  void run_mcmc(const std::vector<double>& initial, std::size_t nsteps, std::mt19937_64& rng, bool progress);

  // Continuing a stored run (chain_record.h): the generator whose state goes with each stored
  // block, and the steps of a store's resume point taken as already made. The next run_mcmc
  // then starts from the last of them.
  void keep_generator_state(const std::mt19937_64* generator) noexcept { record_.keep_generator_state(generator); }
  void restore(const ResumePoint& point) { record_.restore(point); }

  [[nodiscard]] std::size_t nwalkers() const noexcept { return nwalkers_; }
  [[nodiscard]] std::size_t ndim() const noexcept { return ndim_; }
  [[nodiscard]] std::size_t iteration() const noexcept { return record_.iteration(); }  // steps recorded
  [[nodiscard]] const ChainRecord& record() const noexcept { return record_; }

  // Recorded steps after the first `discard` (fewer than `discard` recorded gives none).
  [[nodiscard]] Chain get_chain(std::size_t discard = 0) const { return record_.chain(discard); }
  [[nodiscard]] LogProbs get_log_prob(std::size_t discard = 0) const { return record_.log_prob(discard); }
  // The kept positions as (steps - discard) * nwalkers rows of ndim values, step-major.
  [[nodiscard]] std::vector<double> get_flat_chain(std::size_t discard = 0) const { return get_chain(discard).data; }
  // Accepted proposals per walker divided by the steps recorded (zeros before the first step).
  [[nodiscard]] std::vector<double> acceptance_fraction() const { return record_.acceptance_fraction(); }

 private:
  void evaluate(std::span<const double> positions, std::span<double> out);
  void move_stuck_walkers(std::mt19937_64& rng);
  // One half-step of the ensemble in `positions` and `log_probs` at inverse temperature `beta`;
  // `target`: the recorded ensemble, whose acceptances are counted.
  void update_half(std::span<const std::size_t> movers, std::span<const std::size_t> others, std::mt19937_64& rng,
                   std::vector<double>& positions, std::vector<double>& log_probs, double beta, bool target);
  void step_level(std::vector<std::size_t>& order, std::mt19937_64& rng, std::vector<double>& positions,
                  std::vector<double>& log_probs, double beta, bool target);
  void swap_levels(std::mt19937_64& rng);

  std::size_t nwalkers_;
  std::size_t ndim_;
  BatchLogProbFn log_prob_;
  ThreadPool* pool_;
  MoveList moves_;
  std::shared_ptr<ConditionalUpdate> update_;
  std::size_t stuck_until_ = 0;
  // The hotter levels of a temperature ladder (none without tempering).
  struct HotLevel {
    double beta = 1.0;
    std::vector<double> positions;  // nwalkers * ndim
    std::vector<double> log_probs;  // nwalkers, untempered
  };
  std::vector<HotLevel> hot_;
  std::vector<double> swaps_proposed_, swaps_accepted_;  // per pair of neighbouring levels
  std::size_t walkers_moved_ = 0;
  StepCompletion completion_;
  std::vector<double> recorded_positions_;  // with a completion: what it makes of the step
  std::vector<double> recorded_log_probs_;
  ChainRecord record_;

  // Current state of the ensemble.
  std::vector<double> positions_;  // nwalkers * ndim
  std::vector<double> log_probs_;  // nwalkers

  // Scratch of one half-step.
  std::vector<double> proposals_;
  std::vector<double> proposal_lnp_;
  std::vector<double> log_factor_;
  std::vector<double> window_log_prob_;           // per walker: the sum over the current window of steps
  std::vector<double> previous_window_log_prob_;  // the means of the window before; empty at first
  std::size_t window_steps_ = 0;
};

}  // namespace cbfit
