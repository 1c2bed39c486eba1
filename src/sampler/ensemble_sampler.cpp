/*
 * Runs an ensemble of walkers, optionally with hotter copies of it at lower inverse temperatures.
 * Each step of run_mcmc updates every level half by half, swaps states between neighbouring
 * levels, appends the target level to the record and, in an early range of iterations, replaces
 * walkers found stuck. A half-step draws all its proposals on the calling thread before evaluate
 * spreads the model calls over the pool, so the random stream does not depend on the number of
 * threads. Log-probabilities are stored untempered at every level; beta enters only where a
 * decision is made.
 */
#include "sampler/ensemble_sampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "sampler/de_move.h"
#include "sampler/random_draws.h"
#include "sampler/stretch_move.h"
#include "sampler/stuck_walkers.h"
#include "util/progress.h"

namespace cbfit {
namespace {

// A single-position log-probability as a batch one: one call per position, in order.
BatchLogProbFn one_by_one(LogProbFn log_prob, std::size_t ndim) {
  // An empty function must stay empty: wrapped in the lambda it would look valid and pass the
  // constructor's check.
  if (!log_prob) return {};
  return [log_prob = std::move(log_prob), ndim](std::span<const double> positions, std::span<double> out,
                                                std::size_t worker) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = log_prob(positions.subspan(i * ndim, ndim), worker);
  };
}

// The move of a half-step whose list has no move usable against its other half.
const StretchMove kFallbackStretch;

}  // namespace

// Each beta is the one before divided by 1 + sqrt(2 / ndim). For 2 parameters the ratio is 2, so
// three levels give 1, 0.5, 0.25.
std::vector<double> geometric_ladder(std::size_t levels, std::size_t ndim) {
  if (levels == 0 || ndim == 0) throw std::invalid_argument("geometric_ladder: needs a level and a parameter");
  const double ratio = 1.0 + std::sqrt(2.0 / static_cast<double>(ndim));
  std::vector<double> betas{1.0};
  for (std::size_t k = 1; k < levels; ++k) betas.push_back(betas.back() / ratio);
  return betas;
}

MoveList move_list(const MoveMixture& moves) {
  MoveList list;
  const double rest = 1.0 - moves.mirror;
  if (moves.mirror > 0.0) list.push_back({std::make_shared<MirrorMove>(moves.mirror_axis), moves.mirror});
  if (moves.differential_evolution > 0.0 && rest > 0.0)
    list.push_back({std::make_shared<DifferentialEvolutionMove>(), rest * moves.differential_evolution});
  if (moves.differential_evolution < 1.0 && rest > 0.0)
    list.push_back({std::make_shared<StretchMove>(), rest * (1.0 - moves.differential_evolution)});
  return list;
}

EnsembleSampler::EnsembleSampler(std::size_t nwalkers, std::size_t ndim, LogProbFn log_prob, ChainStore* store,
                                 ThreadPool* pool)
    : EnsembleSampler(nwalkers, ndim, one_by_one(std::move(log_prob), ndim), store, pool) {}

EnsembleSampler::EnsembleSampler(std::size_t nwalkers, std::size_t ndim, BatchLogProbFn log_prob, ChainStore* store,
                                 ThreadPool* pool)
    : EnsembleSampler(nwalkers, ndim, std::move(log_prob), store, StepCompletion{}, pool) {}

// The other constructors end here. record_ is built from completion_, so completion_ must be
// declared before it in the class; the parameter itself has been moved from by then.
EnsembleSampler::EnsembleSampler(std::size_t nwalkers, std::size_t ndim, BatchLogProbFn log_prob, ChainStore* store,
                                 StepCompletion completion, ThreadPool* pool)
    : nwalkers_(nwalkers),
      ndim_(ndim),
      log_prob_(std::move(log_prob)),
      pool_(pool),
      moves_{{std::make_shared<StretchMove>(), 1.0}},
      completion_(std::move(completion)),
      record_(nwalkers, completion_.complete ? completion_.recorded_dim : ndim, store) {
  const std::size_t recorded_dim = completion_.complete ? completion_.recorded_dim : ndim_;
  if (completion_.complete && recorded_dim == 0)
    throw std::invalid_argument("ensemble sampler: a step completion must record at least one parameter");
  if (ndim_ == 0) {
    throw std::invalid_argument("ensemble sampler: there must be at least one parameter");
  }
  // Twice the parameters gives each half at least ndim walkers. With one parameter and two walkers
  // a half holds a single walker, too few for differential evolution, and update_half then passes
  // that move over.
  if (nwalkers_ < 2 * ndim_) {
    throw std::invalid_argument("ensemble sampler: " + std::to_string(nwalkers_) + " walkers are too few for " +
                                std::to_string(ndim_) + " parameters (at least " + std::to_string(2 * ndim_) +
                                " are needed)");
  }
  if (!log_prob_) {
    throw std::invalid_argument("ensemble sampler: no log-probability function given");
  }
  // The store holds what is recorded, so its width is compared with recorded_dim, which a step
  // completion can make different from ndim.
  if (store != nullptr && (store->nwalkers() != nwalkers_ || store->ndim() != recorded_dim)) {
    throw std::invalid_argument("ensemble sampler: chain store '" + store->path().string() + "' is laid out for " +
                                std::to_string(store->nwalkers()) + " walkers and " + std::to_string(store->ndim()) +
                                " parameters, not " + std::to_string(nwalkers_) + " and " +
                                std::to_string(recorded_dim));
  }
}

void EnsembleSampler::set_moves(MoveMixture moves) {
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(moves.differential_evolution >= 0.0 && moves.differential_evolution <= 1.0)) {
    throw std::invalid_argument("ensemble sampler: the share of differential-evolution moves must lie in [0, 1], not " +
                                std::to_string(moves.differential_evolution));
  }
  if (!(moves.mirror >= 0.0 && moves.mirror <= 1.0)) {
    throw std::invalid_argument("ensemble sampler: the share of mirror moves must lie in [0, 1], not " +
                                std::to_string(moves.mirror));
  }
  // The coordinate matters only when mirror moves have a share; otherwise it is not checked.
  if (moves.mirror > 0.0 && moves.mirror_axis.index >= ndim_) {
    throw std::invalid_argument("ensemble sampler: the mirror move's coordinate " +
                                std::to_string(moves.mirror_axis.index) + " lies beyond the " + std::to_string(ndim_) +
                                " parameters");
  }
  moves_ = move_list(moves);
}

// The weights need not sum to 1, since update_half divides by the sum of the usable ones. A
// refused list leaves the earlier moves in place.
void EnsembleSampler::set_moves(MoveList moves) {
  if (moves.empty()) throw std::invalid_argument("ensemble sampler: the list of moves is empty");
  for (const WeightedMove& entry : moves) {
    if (!entry.move) throw std::invalid_argument("ensemble sampler: a move of the list is missing");
    if (!(std::isfinite(entry.weight) && entry.weight > 0.0))
      throw std::invalid_argument("ensemble sampler: a move's weight must be finite and above 0, not " +
                                  std::to_string(entry.weight));
  }
  moves_ = std::move(moves);
}

// Fills `out` with the log-probability of out.size() consecutive rows. Worker 0 does all of them
// when there is no pool to share the work with.
void EnsembleSampler::evaluate(std::span<const double> positions, std::span<double> out) {
  const std::size_t n = out.size();
  if (pool_ == nullptr || pool_->size() == 1 || n < 2) {
    log_prob_(positions.first(n * ndim_), out, 0);
  } else {
    // One contiguous share per worker, as equal as they come.
    const std::size_t shares = std::min(pool_->size(), n);
    pool_->parallel_for(shares, [&](std::size_t share, std::size_t worker) {
      // With 10 positions and 4 shares the bounds are 0, 2, 5, 7, 10. Neighbouring shares meet
      // exactly and none is empty, because there are never more shares than positions.
      const std::size_t first = share * n / shares, last = (share + 1) * n / shares;
      log_prob_(positions.subspan(first * ndim_, (last - first) * ndim_), out.subspan(first, last - first), worker);
    });
  }
  // A NaN kept as a walker's value would make every later comparison false and hold the walker in
  // place for good; as minus infinity it can still be left.
  for (double& value : out)
    if (std::isnan(value)) value = -std::numeric_limits<double>::infinity();
}

// Takes strictly falling betas from 1. The first is the target itself, so only the others become
// hot levels; their positions stay empty until run_mcmc fills them.
void EnsembleSampler::set_temperature_ladder(std::vector<double> betas) {
  if (betas.empty() || betas[0] != 1.0)
    throw std::invalid_argument("ensemble sampler: a temperature ladder starts at the inverse temperature 1");
  for (std::size_t k = 1; k < betas.size(); ++k)
    if (!(betas[k] > 0.0 && betas[k] < betas[k - 1]))
      throw std::invalid_argument("ensemble sampler: the inverse temperatures of a ladder must fall and stay above 0");
  hot_.clear();
  for (std::size_t k = 1; k < betas.size(); ++k) hot_.push_back(HotLevel{betas[k], {}, {}});
  // The swap counts restart with a new ladder but not with a new run, so they add up over
  // successive runs.
  swaps_proposed_.assign(hot_.size(), 0.0);
  swaps_accepted_.assign(hot_.size(), 0.0);
}

// Entry k belongs to the pair of ladder levels k and k + 1; it is 0 while no swap has been
// proposed.
std::vector<double> EnsembleSampler::swap_acceptance() const {
  std::vector<double> out(hot_.size(), 0.0);
  for (std::size_t k = 0; k < out.size(); ++k)
    if (swaps_proposed_[k] > 0.0) out[k] = swaps_accepted_[k] / swaps_proposed_[k];
  return out;
}

// Splits the walkers at random into two halves and moves each against the other. With 5 walkers
// the first half has 3 and the second 2.
void EnsembleSampler::step_level(std::vector<std::size_t>& order, std::mt19937_64& rng, std::vector<double>& positions,
                                 std::vector<double>& log_probs, double beta, bool target) {
  const std::size_t first_half = (nwalkers_ + 1) / 2;
  // Restarting from the identity makes the split depend on the generator alone, not on the order
  // left by the previous level or step.
  std::iota(order.begin(), order.end(), std::size_t{0});
  shuffle(order, rng);
  const std::span<const std::size_t> a(order.data(), first_half);
  const std::span<const std::size_t> b(order.data() + first_half, nwalkers_ - first_half);
  update_half(a, b, rng, positions, log_probs, beta, target);
  // The second half moves against the first half's new positions; the two updates cannot be merged
  // or run side by side.
  update_half(b, a, rng, positions, log_probs, beta, target);
}

// Goes from the hottest pair down to the target, so a state can pass through several levels in one
// call. Each walker of the colder level meets one partner of the hotter level, paired by a fresh
// permutation.
void EnsembleSampler::swap_levels(std::mt19937_64& rng) {
  std::vector<std::size_t> partner(nwalkers_);
  for (std::size_t k = hot_.size(); k-- > 0;) {
    // Level k + 1 of the ladder (hot_[k]) against the level below it.
    HotLevel& hot = hot_[k];
    std::vector<double>& cold_positions = k == 0 ? positions_ : hot_[k - 1].positions;
    std::vector<double>& cold_log_probs = k == 0 ? log_probs_ : hot_[k - 1].log_probs;
    const double cold_beta = k == 0 ? 1.0 : hot_[k - 1].beta;
    std::iota(partner.begin(), partner.end(), std::size_t{0});
    shuffle(partner, rng);
    for (std::size_t i = 0; i < nwalkers_; ++i) {
      const std::size_t j = partner[i];
      const double log_u = std::log(uniform01(rng));
      swaps_proposed_[k] += 1.0;
      // Minus infinity in the colder level only: +inf (taken); in both or in the hotter: rejected.
      if ((cold_beta - hot.beta) * (hot.log_probs[j] - cold_log_probs[i]) > log_u) {
        // The row and its log-probability must move together. As the stored values carry no beta,
        // nothing has to be evaluated again.
        std::swap_ranges(&cold_positions[i * ndim_], &cold_positions[i * ndim_] + ndim_, &hot.positions[j * ndim_]);
        std::swap(cold_log_probs[i], hot.log_probs[j]);
        swaps_accepted_[k] += 1.0;
      }
    }
  }
}

void EnsembleSampler::update_half(std::span<const std::size_t> movers, std::span<const std::size_t> others,
                                  std::mt19937_64& rng, std::vector<double>& positions, std::vector<double>& log_probs,
                                  double beta, bool target) {
  const std::size_t n = movers.size();
  const std::size_t d = ndim_;
  // evaluate takes the number of positions from the size of its output, and the halves differ in
  // size for an odd walker count, so the buffers are fitted to each half.
  proposals_.resize(n * d);
  proposal_lnp_.resize(n);
  log_factor_.resize(n);

  // Choose the move (a draw only for a choice between moves that have a share), then draw every
  // proposal, in walker order.
  const Move* move = &kFallbackStretch;
  // Chooses by weight among the usable moves, one at a time. Weights 0.2, 0.4, 0.4 give 0.2 / 1.0
  // for the first, then 0.4 / 0.8 for the second, and the last has share 1 and needs no draw. If
  // the second is unusable, the first gets 0.2 / 0.6.
  for (std::size_t i = 0; i < moves_.size(); ++i) {
    if (!moves_[i].move->usable_with(others.size())) continue;
    double with_later = moves_[i].weight;  // this weight and those of the usable moves after it
    for (std::size_t j = moves_.size(); j-- > i + 1;)
      if (moves_[j].move->usable_with(others.size())) with_later += moves_[j].weight;
    const double share = moves_[i].weight / with_later;
    if (share >= 1.0 || uniform01(rng) < share) {
      move = moves_[i].move.get();
      break;
    }
  }
  move->propose(positions, d, movers, others, rng, proposals_, log_factor_);

  evaluate(proposals_, proposal_lnp_);

  // The one acceptance rule of every move. Minus infinity to a finite value gives +inf
  // (accepted); to minus infinity, NaN (rejected).
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t w = movers[i];
    // U is drawn for every mover, even when the outcome is already certain, so the number of draws
    // here does not depend on the model's values.
    const double log_u = std::log(uniform01(rng));
    // At the target's temperature exactly the sum as written; a hotter level's differences
    // are multiplied by its beta.
    const bool accepted = target ? log_factor_[i] + proposal_lnp_[i] - log_probs[w] > log_u
                                 : log_factor_[i] + beta * (proposal_lnp_[i] - log_probs[w]) > log_u;
    if (accepted) {
      // Changing walkers inside the loop is harmless to the others' proposals, which were all
      // drawn and evaluated before it.
      std::copy_n(&proposals_[i * d], d, &positions[w * d]);
      log_probs[w] = proposal_lnp_[i];
      // Hot levels are left out, so the recorded acceptance describes the target ensemble alone.
      if (target) record_.count_accepted(w);
    }
  }
  // Runs for all movers, accepted or not, and only after the decisions, since it works on the
  // current rows and their log-probabilities.
  if (update_) update_->update(positions, d, movers, log_probs, beta, rng);
}

// Closes one window: compares each walker's mean log-probability with that of the window before
// and puts the walkers judged stuck onto randomly chosen healthy ones.
void EnsembleSampler::move_stuck_walkers(std::mt19937_64& rng) {
  for (double& sum : window_log_prob_) sum /= static_cast<double>(kStuckWalkerWindow);
  // The first window has nothing to be compared with, so no walker is moved after it.
  const std::vector<std::size_t> stuck = previous_window_log_prob_.empty()
                                             ? std::vector<std::size_t>{}
                                             : stuck_walkers(previous_window_log_prob_, window_log_prob_);
  previous_window_log_prob_ = window_log_prob_;
  std::fill(window_log_prob_.begin(), window_log_prob_.end(), 0.0);
  window_steps_ = 0;
  if (stuck.empty()) return;
  std::vector<std::size_t> healthy;
  // Depends on `stuck` being in ascending order. With 5 walkers and stuck {1, 3} the healthy ones
  // are 0, 2, 4.
  for (std::size_t w = 0, next = 0; w < nwalkers_; ++w) {
    if (next < stuck.size() && stuck[next] == w)
      ++next;
    else
      healthy.push_back(w);
  }
  for (const std::size_t w : stuck) {
    const std::size_t from = healthy[uniform_below(rng, healthy.size())];
    std::copy_n(&positions_[from * ndim_], ndim_, &positions_[w * ndim_]);
    log_probs_[w] = log_probs_[from];
    // The moved walker also takes over its source's mean; with its old one, the next window would
    // compare the new place with the one it left.
    previous_window_log_prob_[w] = previous_window_log_prob_[from];
    ++walkers_moved_;
  }
}

// Starts afresh from `initial`, a row of ndim values per walker, and runs nsteps steps. All hot
// levels start from the same positions and values as the target, so the model is evaluated only
// once for them.
void EnsembleSampler::run_mcmc(const std::vector<double>& initial, std::size_t nsteps, std::mt19937_64& rng,
                               bool progress) {
  if (initial.size() != nwalkers_ * ndim_) {
    throw std::invalid_argument("ensemble sampler: the starting positions hold " + std::to_string(initial.size()) +
                                " values, not nwalkers*ndim = " + std::to_string(nwalkers_ * ndim_));
  }
  positions_ = initial;
  log_probs_.assign(nwalkers_, 0.0);
  evaluate(positions_, log_probs_);
  for (HotLevel& level : hot_) {
    level.positions = positions_;
    level.log_probs = log_probs_;
  }

  record_.reserve(nsteps);
  window_log_prob_.assign(nwalkers_, 0.0);
  previous_window_log_prob_.clear();
  window_steps_ = 0;
  std::vector<std::size_t> order(nwalkers_);

  std::optional<ProgressBar> bar;
  if (progress) bar.emplace(nsteps);
  try {
    for (std::size_t step = 0; step < nsteps; ++step) {
      step_level(order, rng, positions_, log_probs_, 1.0, true);
      for (HotLevel& level : hot_) step_level(order, rng, level.positions, level.log_probs, level.beta, false);
      // Swaps come after every level has made its step, and before recording, so the recorded
      // state includes them.
      if (!hot_.empty()) swap_levels(rng);

      if (completion_.complete) {
        recorded_positions_.resize(nwalkers_ * completion_.recorded_dim);
        recorded_log_probs_.resize(nwalkers_);
        completion_.complete(positions_, log_probs_, recorded_positions_, recorded_log_probs_, rng);
        record_.append_step(recorded_positions_, recorded_log_probs_);
      } else {
        record_.append_step(positions_, log_probs_);
      }
      // With stuck_until_ = 1000 the windows cover iterations 501 to 1000; with 0 the condition
      // never holds. Copying one walker onto another does not preserve the target distribution, so
      // it has to end before the samples that are kept for inference. A window still incomplete at
      // the end is not used.
      if (record_.iteration() > stuck_until_ / 2 && record_.iteration() <= stuck_until_) {
        for (std::size_t w = 0; w < nwalkers_; ++w) window_log_prob_[w] += log_probs_[w];
        if (++window_steps_ == kStuckWalkerWindow) move_stuck_walkers(rng);
      }
      if (bar) bar->update();
    }
  } catch (...) {
    // Steps appended before the failure are handed on for writing, and the caller still receives
    // the original exception.
    record_.flush_after_error();
    throw;
  }
  record_.flush();
}

}  // namespace cbfit
