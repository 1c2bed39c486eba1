#pragma once
// A move of the ensemble sampler: it proposes new positions for the walkers of one half of the
// ensemble from the positions of all walkers, and states the log factor of each proposal in the
// acceptance rule, which the sampler applies for every move alike: a proposal y for walker s is
// accepted when log_factor + lnp(y) - lnp(s) > ln U, U uniform on [0, 1) (0 for a symmetric
// proposal; (ndim - 1) ln z for the stretch move). Adding a move is a new type deriving from Move
// and one entry in the sampler's weighted list (ensemble_sampler.h).
//
// Contract of propose: `positions` holds every walker's position (nwalkers rows of ndim values),
// `movers` the walkers to move and `others` the walkers of the other half, which stay fixed
// during the half-step; `proposals` receives movers.size() rows of ndim values and `log_factor`
// movers.size() values, in mover order. Every random draw comes from `rng`, in an order fixed by
// the move's own contract. A move is immutable once made and may be shared between samplers; it
// is used by one thread at a time. Errors: std::invalid_argument for inputs outside the move's
// contract.
#include <cstddef>
#include <memory>
#include <random>
#include <span>
#include <vector>

namespace cbfit {

class Move {
 public:
  virtual ~Move() = default;
  Move() = default;
  Move(const Move&) = delete;
  Move& operator=(const Move&) = delete;

  virtual void propose(std::span<const double> positions, std::size_t ndim, std::span<const std::size_t> movers,
                       std::span<const std::size_t> others, std::mt19937_64& rng, std::span<double> proposals,
                       std::span<double> log_factor) const = 0;

  // Whether the move can be made against an other half of `others` walkers (default: always).
  [[nodiscard]] virtual bool usable_with(std::size_t /*others*/) const noexcept { return true; }
};

// One entry of the sampler's list: a move and its weight (> 0). Each half-step takes one move of
// the list, each usable one with probability proportional to its weight.
struct WeightedMove {
  std::shared_ptr<const Move> move;
  double weight = 1.0;
};
using MoveList = std::vector<WeightedMove>;

}  // namespace cbfit
