#pragma once
// The mirror move: a walker s proposes y = s with one coordinate reflected about a centre,
// y_m = 2 c - s_m, and accepts like the differential-evolution move (accept_symmetric in
// de_move.h): the map is its own inverse and keeps volumes, so the proposal is symmetric. It
// carries walkers between two modes that a symmetry of the model makes mirror images of each
// other, such as a spot at colatitude theta and at 180 deg - theta, which only the tilt of the
// orbit tells apart; the stretch and differential-evolution moves cross the valley between such
// modes only by chance. It draws no random numbers of its own.
#include <cstddef>
#include <span>

#include "sampler/move.h"

namespace cbfit {

// The coordinate a mirror move reflects and the centre it reflects about.
struct MirrorAxis {
  std::size_t index = 0;
  double centre = 0.0;
};

// One proposal per mover, in mover order: `proposals` receives movers.size() rows of ndim values.
// Requires axis.index < ndim.
void propose_mirror(std::span<const double> positions, std::size_t ndim, std::span<const std::size_t> movers,
                    MirrorAxis axis, std::span<double> proposals);

// The mirror move as a part of the sampler's list: propose_mirror about `axis`, log factor 0.
class MirrorMove final : public Move {
 public:
  explicit MirrorMove(MirrorAxis axis) noexcept : axis_(axis) {}
  void propose(std::span<const double> positions, std::size_t ndim, std::span<const std::size_t> movers,
               std::span<const std::size_t> others, std::mt19937_64& rng, std::span<double> proposals,
               std::span<double> log_factor) const override;
  [[nodiscard]] MirrorAxis axis() const noexcept { return axis_; }

 private:
  MirrorAxis axis_;
};

}  // namespace cbfit
