/*
 * Samples a log-probability with an ensemble of walkers using the stretch move. Each step shuffles
 * the walkers into two halves and moves one half at a time along lines through walkers of the
 * other. Proposals are drawn and decided on the calling thread; only the log-probabilities between
 * those two phases may be spread over the pool, so the random draws do not depend on the thread
 * count. After both halves have moved, the ensemble is appended to the history, from which the
 * getters copy.
 */
#include "fitting/sampler/ensemble_sampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "util/progress.h"

namespace cbfit {
namespace {

constexpr double kStretchScale = 2.0;  // a, the largest stretch factor

// The random draws are spelled out here rather than taken from <random>'s distributions, whose
// algorithms differ between standard libraries: a seed then gives the same chain everywhere.

// Uniform on [0, 1), from the top 53 bits.
double uniform01(std::mt19937_64& rng) {
  return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

// Uniform integer in [0, n), n > 0, without modulo bias.
std::size_t uniform_below(std::mt19937_64& rng, std::size_t n) {
  const std::uint64_t range = n;
  // Unsigned wrap-around makes 0 - range equal 2^64 - n. For n = 10 the threshold is 6: the draws
  // 0 to 5 are rejected, and the 2^64 - 6 values left divide evenly among the ten remainders.
  const std::uint64_t threshold = (0 - range) % range;  // 2^64 mod n
  while (true) {
    const std::uint64_t r = rng();
    if (r >= threshold) return static_cast<std::size_t>(r % range);
  }
}

void shuffle(std::vector<std::size_t>& values, std::mt19937_64& rng) {
  // Fisher-Yates from the back: position i - 1 swaps with one of the first i entries, itself
  // included, so every order is equally likely.
  for (std::size_t i = values.size(); i > 1; --i) {
    std::swap(values[i - 1], values[uniform_below(rng, i)]);
  }
}

// z = ((a - 1) u + 1)^2 / a, with density proportional to 1 / sqrt(z) on [1/a, a].
double stretch_factor(std::mt19937_64& rng) {
  // The root is uniform on [1, 2), so z runs from 0.5 up to 2; u = 0.5 gives 1.5^2 / 2 = 1.125.
  const double root = (kStretchScale - 1.0) * uniform01(rng) + 1.0;
  return root * root / kStretchScale;
}

}  // namespace

namespace {

// A single-position log-probability as a batch one: one call per position, in order.
BatchLogProbFn one_by_one(LogProbFn log_prob, std::size_t ndim) {
  // An empty function stays empty, so that the constructor's check still sees it; wrapped in the
  // lambda it would pass and fail only when called.
  if (!log_prob) return {};
  return [log_prob = std::move(log_prob), ndim](std::span<const double> positions, std::span<double> out,
                                                std::size_t worker) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = log_prob(positions.subspan(i * ndim, ndim), worker);
  };
}

}  // namespace

EnsembleSampler::EnsembleSampler(std::size_t nwalkers, std::size_t ndim, LogProbFn log_prob,
                                 ChainStore* store, ThreadPool* pool)
    : EnsembleSampler(nwalkers, ndim, one_by_one(std::move(log_prob), ndim), store, pool) {}

EnsembleSampler::EnsembleSampler(std::size_t nwalkers, std::size_t ndim, BatchLogProbFn log_prob,
                                 ChainStore* store, ThreadPool* pool)
    : nwalkers_(nwalkers), ndim_(ndim), log_prob_(std::move(log_prob)), store_(store), pool_(pool) {
  // Checked first, since with no parameters the walker check below would pass even for zero
  // walkers.
  if (ndim_ == 0) {
    throw std::invalid_argument("ensemble sampler: there must be at least one parameter");
  }
  // Twice the parameter count leaves at least ndim_ walkers in the smaller half, and so never an
  // empty half to draw a partner from.
  if (nwalkers_ < 2 * ndim_) {
    throw std::invalid_argument("ensemble sampler: " + std::to_string(nwalkers_) +
                                " walkers are too few for " + std::to_string(ndim_) +
                                " parameters (at least " + std::to_string(2 * ndim_) +
                                " are needed)");
  }
  if (!log_prob_) {
    throw std::invalid_argument("ensemble sampler: no log-probability function given");
  }
  if (store_ != nullptr && (store_->nwalkers() != nwalkers_ || store_->ndim() != ndim_)) {
    throw std::invalid_argument(
        "ensemble sampler: chain store '" + store_->path().string() + "' is laid out for " +
        std::to_string(store_->nwalkers()) + " walkers and " + std::to_string(store_->ndim()) +
        " parameters, not " + std::to_string(nwalkers_) + " and " + std::to_string(ndim_));
  }
  accepted_.assign(nwalkers_, 0.0);
}

// The length of `out` sets the number of positions. With a pool, log_prob_ runs concurrently on
// separate shares, so it may keep mutable scratch only per worker index.
void EnsembleSampler::evaluate(std::span<const double> positions, std::span<double> out) {
  const std::size_t n = out.size();
  if (pool_ == nullptr || pool_->size() == 1 || n < 2) {
    log_prob_(positions.first(n * ndim_), out, 0);
  } else {
    // One contiguous share per worker, as equal as they come.
    const std::size_t shares = std::min(pool_->size(), n);
    pool_->parallel_for(shares, [&](std::size_t share, std::size_t worker) {
      // Integer division makes the shares meet without gaps: 10 positions in 4 shares start at 0,
      // 2, 5 and 7. No share is empty, because shares is at most n.
      const std::size_t first = share * n / shares, last = (share + 1) * n / shares;
      log_prob_(positions.subspan(first * ndim_, (last - first) * ndim_), out.subspan(first, last - first), worker);
    });
  }
  // A NaN counts as zero probability. Left in log_probs_, it would make every later ratio NaN, and
  // the walker could never move again.
  for (double& value : out)
    if (std::isnan(value)) value = -std::numeric_limits<double>::infinity();
}

// Moves one half while the other stands still. The two index sets must be disjoint: each proposal
// leans on a partner that does not change during the update, which keeps the target distribution
// invariant.
void EnsembleSampler::update_half(std::span<const std::size_t> movers,
                                  std::span<const std::size_t> others, std::mt19937_64& rng) {
  const std::size_t n = movers.size();
  const std::size_t d = ndim_;
  proposals_.resize(n * d);
  proposal_lnp_.resize(n);
  log_z_.resize(n);

  // Draw every proposal first, in walker order.
  for (std::size_t i = 0; i < n; ++i) {
    const double z = stretch_factor(rng);
    log_z_[i] = std::log(z);
    const double* s = &positions_[movers[i] * d];
    const double* c = &positions_[others[uniform_below(rng, others.size())] * d];
    double* y = &proposals_[i * d];
    // The proposal lies on the line from the partner c through the walker s: with c = 1, s = 3 and
    // z = 1.5 it is 1 + 1.5 * 2 = 4.
    for (std::size_t k = 0; k < d; ++k) y[k] = c[k] + z * (s[k] - c[k]);
  }

  evaluate(proposals_, proposal_lnp_);

  // Minus infinity to a finite value gives +inf (accepted); to minus infinity, NaN (rejected).
  const double dim_factor = static_cast<double>(d) - 1.0;
  for (std::size_t i = 0; i < n; ++i) {
    // Drawn for every walker, even when the proposal is hopeless, so the position in the random
    // stream does not depend on the log-probabilities.
    const double log_u = std::log(uniform01(rng));
    const std::size_t w = movers[i];
    // The stretch move needs the factor z^(d-1) in its acceptance ratio. For d = 3, z = 1.5 and a
    // log-probability lower by 0.5, the log ratio is 2 * 0.405 - 0.5 = 0.31, which is above any
    // log_u and so accepted.
    const double log_ratio = dim_factor * log_z_[i] + proposal_lnp_[i] - log_probs_[w];
    if (log_ratio > log_u) {
      std::copy_n(&proposals_[i * d], d, &positions_[w * d]);
      log_probs_[w] = proposal_lnp_[i];
      accepted_[w] += 1.0;
    }
  }
}

// Each call starts the walkers from `initial` but appends to the steps and acceptance counts of
// earlier calls, so the getters cover all the calls together.
void EnsembleSampler::run_mcmc(const std::vector<double>& initial, std::size_t nsteps,
                               std::mt19937_64& rng, bool progress) {
  if (initial.size() != nwalkers_ * ndim_) {
    throw std::invalid_argument("ensemble sampler: the starting positions hold " +
                                std::to_string(initial.size()) + " values, not nwalkers*ndim = " +
                                std::to_string(nwalkers_ * ndim_));
  }
  positions_ = initial;
  log_probs_.assign(nwalkers_, 0.0);
  // The starting ensemble is scored but not recorded; the first row of the chain is the state
  // after one full step.
  evaluate(positions_, log_probs_);

  chain_.reserve((iteration_ + nsteps) * nwalkers_ * ndim_);
  lnp_rows_.reserve((iteration_ + nsteps) * nwalkers_);
  std::vector<std::size_t> order(nwalkers_);
  // With an odd count the first half takes the extra walker: 5 split into 3 and 2.
  const std::size_t first_half = (nwalkers_ + 1) / 2;

  std::optional<ProgressBar> bar;
  if (progress) bar.emplace(nsteps);
  for (std::size_t step = 0; step < nsteps; ++step) {
    // Reset to 0, 1, 2, ... so that the split depends on this step's draws alone, not on the
    // previous order.
    std::iota(order.begin(), order.end(), std::size_t{0});
    shuffle(order, rng);
    const std::span<const std::size_t> a(order.data(), first_half);
    const std::span<const std::size_t> b(order.data() + first_half, nwalkers_ - first_half);
    update_half(a, b, rng);
    // The second half must come after the first, as its partners are the walkers just moved.
    update_half(b, a, rng);

    // Written before the in-memory rows grow, so a failed write leaves the history without a
    // partial step.
    if (store_ != nullptr) store_->append_step(positions_, log_probs_, accepted_);
    chain_.insert(chain_.end(), positions_.begin(), positions_.end());
    lnp_rows_.insert(lnp_rows_.end(), log_probs_.begin(), log_probs_.end());
    ++iteration_;
    if (bar) bar->update();
  }
}

Chain EnsembleSampler::get_chain(std::size_t discard) const {
  const std::size_t first = std::min(discard, iteration_);
  Chain out;
  out.steps = iteration_ - first;
  out.walkers = nwalkers_;
  out.dim = ndim_;
  out.data.assign(chain_.begin() + static_cast<std::ptrdiff_t>(first * nwalkers_ * ndim_),
                  chain_.end());
  return out;
}

LogProbs EnsembleSampler::get_log_prob(std::size_t discard) const {
  const std::size_t first = std::min(discard, iteration_);
  LogProbs out;
  out.steps = iteration_ - first;
  out.walkers = nwalkers_;
  out.data.assign(lnp_rows_.begin() + static_cast<std::ptrdiff_t>(first * nwalkers_),
                  lnp_rows_.end());
  return out;
}

std::vector<double> EnsembleSampler::get_flat_chain(std::size_t discard) const {
  // Rows of ndim_ values, walker by walker within each step.
  return get_chain(discard).data;
}

std::vector<double> EnsembleSampler::acceptance_fraction() const {
  std::vector<double> out(nwalkers_, 0.0);
  if (iteration_ == 0) return out;
  const auto steps = static_cast<double>(iteration_);
  std::transform(accepted_.begin(), accepted_.end(), out.begin(),
                 [steps](double count) { return count / steps; });
  return out;
}

}  // namespace cbfit
