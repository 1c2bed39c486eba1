#pragma once
// A part of the sampler's step that is not a proposal: after each half-step's move (move.h) it
// updates some coordinates of the half's walkers by an exact draw from their conditional
// distribution given the other coordinates (a Gibbs step), which every such draw leaves the
// target invariant, so no acceptance rule is needed.
//
// Contract of update: `positions` holds every walker's position (nwalkers rows of ndim values)
// and `log_probs` each walker's untempered log-probability; for every walker of `walkers` the
// update may change its row and must then leave in log_probs the log-probability of the new
// row (to the rounding of the model's outputs). `beta` is the inverse temperature of the ensemble
// (1 for the target; a tempered one samples exp(beta lnp)). Every random draw comes from `rng`, in
// an order fixed by the update's own contract, on the calling thread. An update is used by one
// sampler and one thread at a time (it may hold scratch). Errors: those of the log-probability it
// evaluates; the walkers it had not yet changed keep their rows.
#include <cstddef>
#include <random>
#include <span>

namespace cbfit {

class ConditionalUpdate {
 public:
  virtual ~ConditionalUpdate() = default;
  ConditionalUpdate() = default;
  ConditionalUpdate(const ConditionalUpdate&) = delete;
  ConditionalUpdate& operator=(const ConditionalUpdate&) = delete;

  virtual void update(std::span<double> positions, std::size_t ndim, std::span<const std::size_t> walkers,
                      std::span<double> log_probs, double beta, std::mt19937_64& rng) = 0;
};

}  // namespace cbfit
