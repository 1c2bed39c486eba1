/*
 * Keeps a sampling run's history in flat row-major arrays, one block of walkers by parameters per
 * step, and hands out copies that leave out the first steps.
 */
#include "fitting/sampler/chain_record.h"

#include <algorithm>

namespace cbfit {

ChainRecord::ChainRecord(std::size_t nwalkers, std::size_t ndim, ChainStore* store)
    : nwalkers_(nwalkers), ndim_(ndim), store_(store), accepted_(nwalkers, 0.0) {}

void ChainRecord::reserve(std::size_t more) {
  chain_.reserve((iteration_ + more) * nwalkers_ * ndim_);
  log_prob_.reserve((iteration_ + more) * nwalkers_);
}

void ChainRecord::append_step(std::span<const double> positions, std::span<const double> log_probs) {
  // The store goes first: if it throws, the arrays and iteration_ still agree on the number of
  // steps.
  if (store_ != nullptr) store_->append_step(positions, log_probs, accepted_);
  chain_.insert(chain_.end(), positions.begin(), positions.end());
  log_prob_.insert(log_prob_.end(), log_probs.begin(), log_probs.end());
  ++iteration_;
}

Chain ChainRecord::chain(std::size_t discard) const {
  // Capped so that the offset stays inside the data: with 10 steps recorded, a discard of 15 gives
  // first = 10 and an empty chain of 0 steps.
  const std::size_t first = std::min(discard, iteration_);
  Chain out;
  out.steps = iteration_ - first;
  out.walkers = nwalkers_;
  out.dim = ndim_;
  out.data.assign(chain_.begin() + static_cast<std::ptrdiff_t>(first * nwalkers_ * ndim_), chain_.end());
  return out;
}

LogProbs ChainRecord::log_prob(std::size_t discard) const {
  const std::size_t first = std::min(discard, iteration_);
  LogProbs out;
  out.steps = iteration_ - first;
  out.walkers = nwalkers_;
  out.data.assign(log_prob_.begin() + static_cast<std::ptrdiff_t>(first * nwalkers_), log_prob_.end());
  return out;
}

std::vector<double> ChainRecord::acceptance_fraction() const {
  std::vector<double> out(nwalkers_, 0.0);
  // Before the first step the fractions are zeros, not the NaN of 0/0.
  if (iteration_ == 0) return out;
  const auto steps = static_cast<double>(iteration_);
  std::transform(accepted_.begin(), accepted_.end(), out.begin(), [steps](double count) { return count / steps; });
  return out;
}

}  // namespace cbfit
