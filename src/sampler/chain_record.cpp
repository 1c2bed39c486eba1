/*
 * Keeps an ensemble run's steps in two growing flat arrays and copies them to an optional store
 * block by block. Acceptances gather in step_accepted_ while a step is being made and reach
 * accepted_ when append_step completes it. Both flush paths end in store_block, which writes the
 * steps from stored_ up to iteration_ and then moves stored_ forward, so a step is handed on once
 * and in order.
 */
#include "sampler/chain_record.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace cbfit {

ChainRecord::ChainRecord(std::size_t nwalkers, std::size_t ndim, ChainStore* store)
    : nwalkers_(nwalkers), ndim_(ndim), store_(store), accepted_(nwalkers, 0.0), step_accepted_(nwalkers, 0.0) {}

void ChainRecord::reserve(std::size_t more) {
  // At least one huge page each: a smaller block would come from the ordinary heap.
  constexpr std::size_t huge_page_values = kHugePageBytes / sizeof(double);
  // Vector capacity is a total, not an increment, so the steps already recorded are counted in.
  chain_.reserve(std::max((iteration_ + more) * nwalkers_ * ndim_, huge_page_values));
  log_prob_.reserve(std::max((iteration_ + more) * nwalkers_, huge_page_values));
}

void ChainRecord::append_step(std::span<const double> positions, std::span<const double> log_probs) {
  if (positions.size() != nwalkers_ * ndim_ || log_probs.size() != nwalkers_) {
    throw std::invalid_argument("chain record: a step needs nwalkers*ndim positions and nwalkers log-probabilities");
  }
  chain_.insert(chain_.end(), positions.begin(), positions.end());
  log_prob_.insert(log_prob_.end(), log_probs.begin(), log_probs.end());
  // An error while a step is being made never gets here, so accepted_ keeps matching the completed
  // steps in chain_.
  accepted_ = step_accepted_;
  ++iteration_;
  if (iteration_ - stored_ >= kStoreBlockSteps) flush();
}

void ChainRecord::flush() { store_block(true); }

void ChainRecord::store_block(bool between_steps) {
  if (store_ == nullptr || stored_ == iteration_) return;
  store_failed_ = true;  // until the append returns
  const std::size_t row = nwalkers_ * ndim_;
  const std::span<const double> chain(chain_);
  const std::span<const double> log_prob(log_prob_);
  // With 4 walkers, 3 parameters, 64 steps stored and 100 recorded, row is 12: 432 positions from
  // index 768 and 144 log-probabilities from index 256 go out.
  store_->append_steps(chain.subspan(stored_ * row, (iteration_ - stored_) * row),
                       log_prob.subspan(stored_ * nwalkers_, (iteration_ - stored_) * nwalkers_), accepted_);
  stored_ = iteration_;
  // Between steps the generator's state belongs to the last stored step; after an error it
  // may be part-way through the next one, and the earlier resume point stands.
  if (between_steps && generator_ != nullptr && store_->resumable()) {
    std::ostringstream state;
    state << *generator_;
    // Follows the append because a resume point may count only steps that the store already holds.
    store_->set_resume_point(iteration_, accepted_, state.str());
  }
  store_failed_ = false;
}

void ChainRecord::restore(const ResumePoint& point) {
  if (iteration_ != 0 || point.chain.walkers != nwalkers_ || point.chain.dim != ndim_ ||
      point.chain.steps != point.iteration || point.log_prob.steps != point.iteration ||
      point.accepted.size() != nwalkers_)
    throw std::invalid_argument("chain record: a resume point must fit an empty record of its walkers and parameters");
  chain_.assign(point.chain.data.begin(), point.chain.data.end());
  log_prob_.assign(point.log_prob.data.begin(), point.log_prob.data.end());
  accepted_ = point.accepted;
  // The running counter starts from the restored totals too; append_step copies it over accepted_
  // and would otherwise lose them.
  step_accepted_ = point.accepted;
  iteration_ = point.iteration;
  // Without this the next flush would append the restored steps a second time.
  stored_ = point.iteration;
}

void ChainRecord::flush_after_error() noexcept {
  if (store_failed_) return;
  try {
    store_block(false);
  } catch (...) {  // NOLINT(bugprone-empty-catch): the run's own error is already on its way
  }
}

Chain ChainRecord::chain(std::size_t discard) const {
  // Discarding 500 of 200 steps clamps to 200, which gives an empty result with its walker count
  // still set.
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
  if (iteration_ == 0) return out;
  const auto steps = static_cast<double>(iteration_);
  // 30 acceptances in 120 steps give 0.25.
  std::transform(accepted_.begin(), accepted_.end(), out.begin(), [steps](double count) { return count / steps; });
  return out;
}

}  // namespace cbfit
