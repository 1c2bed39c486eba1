#pragma once
// What the observer sees of the two-star envelope in one direction.
//
// For a unit vector d towards the observer, every cell of both star meshes gets the moments
// M_k = integral over its visible part of mu^(k+1) dA (mu = n . d), k < kLdTerms, so that the
// flux of a cell whose intensity is I(mu) = sum_k c_k mu^k is sum_k c_k M_k.
//   - Horizon: cells whose corners or centre straddle mu = 0 are split into sub x sub points with
//     bilinearly interpolated position, normal and area density.
//   - Eclipse: the star on the observer's side of the neck plane (the "front" star) hides the
//     other star wherever the latter projects inside the front star's outline. The outline is
//     built from horizon points found exactly on fine meridians (near the other star) and the
//     neck rim. Cells near the outline are split like horizon cells.
//   - The front star's own neck flank can be hidden by its own bulge; those cells are tested by a
//     ray towards the observer.
#include <array>
#include <span>
#include <vector>

#include "mesh.h"
#include "passband.h"

namespace cbfit::synth {

struct VisibilityOptions {
  int sub = 6;              // sub-points per side of a split cell
  int outline_bins = 2048;  // angular resolution of the front star's outline
};

struct CellMoments {
  int star = 0, cell = 0;
  std::array<double, kLdTerms> m{};
};

// Works on the two meshes it is given (not owned, must outlive it). Not thread-safe: one engine
// per thread; it keeps scratch buffers between calls.
class VisibilityEngine {
 public:
  // `lobes` are star 1 then star 2 of one envelope split at x_neck; for a single closed surface
  // pass `single = true` (no eclipses, only lobes[0] is used).
  VisibilityEngine(std::span<const LobeMesh> lobes, double x_neck, VisibilityOptions opt);
  // Fills `out` with the moments of every (partly) visible cell for the unit direction d.
  void moments(Vec3 d, std::vector<CellMoments>& out);

 private:
  void build_outline(int front, Vec3 d, Vec3 e1, Vec3 e2);
  double outline_excess(Vec3 p) const;  // projected distance outside the front outline (< 0: inside)
  bool ray_blocked(const LobeMesh& lobe, Vec3 p, Vec3 d) const;

  std::span<const LobeMesh> lobes_;
  double x_neck_;
  VisibilityOptions opt_;
  std::vector<double> cos_bin_, sin_bin_, outline_r_;
  Vec3 outline_origin_, outline_e1_, outline_e2_;
  std::array<std::vector<double>, 2> vmu_;
};

}  // namespace cbfit::synth
