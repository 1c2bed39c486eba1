#pragma once
// What the observer sees of the two-star envelope in one direction.
//
// For a unit vector d towards the observer, every cell of both star meshes gets the moments
// M_k = integral over its visible part of mu^(k+1) dA (mu = n . d), k < kLdTerms, so that the
// flux of a cell whose intensity is I(mu) = sum_k c_k mu^k is sum_k c_k M_k (with
// VisibilityOptions::half_powers: mu^(k/2 + 1) and I(mu) = sum_k c_k mu^(k/2)).
//   - The cells form 2 x 2 blocks of Gauss points (see mesh.h). A block whose four points are all
//     visible keeps its Gauss weights; any other block with a visible part is integrated over
//     sub-points (position, normal and area density interpolated from the vertices), weighted
//     to the block's Gauss area.
//   - Horizon: a block whose cells' corners or points straddle mu = 0 is split as above.
//   - Eclipse: the star on the observer's side of the neck plane (the "front" star) hides the
//     other star wherever the latter projects inside the front star's outline. The outline is
//     traced by marching squares over fine meridians, together with the neck rim. Blocks near
//     the outline are split; a sub-point counts with the fraction of its sub-cell outside the
//     outline (see OutlineTreatment), except where the outline is the rim itself.
//   - The front star's own neck flank can be hidden by its own bulge; those cells are tested by
//     rays towards the observer, and cells on the edge of that shadow by a 3 x 3 grid of rays
//     (their clearances interpolated, or with cell_ramp their yes/no answers).
//   - The spot: a block with a cell on the spot's edge is split too, and each sub-point carries
//     its own spot fraction (SubPoint::spot_excess, CellMoments::ms).
#include <array>
#include <span>
#include <vector>

#include "mesh.h"
#include "outline_treatment.h"
#include "passband.h"

namespace cbfit::synth {

inline constexpr int kMaxSub = 32;

struct VisibilityOptions {
  int sub = 6;              // sub-points per side of a split cell, 1..kMaxSub
  int outline_bins = 2048;  // angular resolution of the front star's outline
  OutlineTreatment outline = OutlineTreatment::projected;
  bool half_powers = false;  // moments of mu^(k/2 + 1) instead of mu^(k+1) (IntensityBasis)
};

// A sub-point of a mesh pair: interpolated position, unit normal and area density, and the
// fraction of its sub-cell inside the spot minus that of its cell (zero off the spot's edge).
struct SubPoint {
  Vec3 pos{0, 0, 0}, normal{0, 0, 0};
  double density = 0;
  double spot_excess = 0;
};
// The edge vectors of a sub-point's sub-cell, along the star (du) and around it (dv).
struct SubCellEdges {
  Vec3 du{0, 0, 0}, dv{0, 0, 0};
};
// Those of sub-point k of a column pair's sub-points (see VisibilityEngine::pair_points), from
// differences of the neighbouring sub-points' positions.
SubCellEdges sub_cell_edges(std::span<const SubPoint> pts, std::size_t k, int sub);

// The spot on one star: its centre direction from the star's centre, angular radius (rad), and
// the spotted fraction of every cell of that star (not owned; must outlive the engine).
struct SpotMap {
  int star = 0;
  Vec3 dir{0, 0, 1};
  double radius = 0;
  std::span<const double> fraction;
};

// m: moments of the cell's visible part. ms: the same weighted by the spot_excess of its
// sub-points, so that a cell whose intensity is I_u + a (I_s - I_u), a its spotted fraction,
// sends sum_k (c_k M_k + d_k MS_k), with d the coefficients of I_s - I_u.
struct CellMoments {
  int star = 0, cell = 0;
  std::array<double, kLdTerms> m{};
  std::array<double, kLdTerms> ms{};
};

// Works on the two meshes it is given (not owned, must outlive it). Not thread-safe: one engine
// per thread; it keeps scratch buffers between calls.
class VisibilityEngine {
 public:
  // `lobes` are star 1 then star 2 of one envelope split at x_neck; for a single closed surface
  // pass `single = true` (no eclipses, only lobes[0] is used).
  VisibilityEngine(std::span<const LobeMesh> lobes, double x_neck, VisibilityOptions opt, SpotMap spot = {});
  // Fills `out` with the moments of every (partly) visible cell for the unit direction d.
  void moments(Vec3 d, std::vector<CellMoments>& out);

 private:
  // The front star's outline in the sky plane (basis e1, e2 about its centre), as the largest
  // radius reached in each angular bin, and whether the neck rim reaches it there.
  void build_outline(int front, Vec3 e1, Vec3 e2);
  // The steps of build_outline. The front star's horizon by marching squares on the grid of vertex
  // rows x fine meridians: mu and position on a fine meridian are interpolated (cubic) from four
  // vertex meridians (sample_fine_meridians); crossings on the meridians come from the quartic
  // along them, crossings along the rows are interpolated linearly. Every grid cell joins the
  // crossings on its edges, so a meridian that the horizon crosses twice is handled
  // (trace_horizon, which also adds the neck rim). Bins no piece reached are filled last.
  void sample_fine_meridians(const LobeMesh& f, const std::vector<double>& mu);
  void trace_horizon(const LobeMesh& f);
  void fill_outline_gaps();
  struct Crossing;
  // Crossing on meridian m between rows i and i + 1: the root of the quartic through mu on five
  // rows around them, placed on the quartic through their positions (bisection-safeguarded
  // Newton steps on the polynomial; no surface solves).
  Crossing meridian_crossing(const LobeMesh& f, int i, int m) const;
  // Crossing on row i between fine meridians m and m1, interpolated linearly.
  Crossing row_crossing(const LobeMesh& f, int i, int m, int m1) const;
  // A piece of the horizon between two crossings. On the horizon the surface normal lies in the
  // sky plane and is the outline's normal there, so with OutlineTreatment::projected the piece is
  // the cubic (Hermite) curve through both crossings perpendicular to their normals; a chord
  // alone lies inside a convex outline by L^2 / (8 R), which lets the back star's limb show
  // through where both stars' outlines coincide. Pieces whose ends turn by more than 60 degrees
  // from the chord (corners, saddles) stay straight.
  void horizon_piece(const Crossing& a, const Crossing& c);
  // Raises the outline's bins to the segment from a to c; with `bulge`, the curve that leaves the
  // chord's line by h10(t) bulge[0] + h11(t) bulge[1] along its unit normal (-ey, ex) / |e| at
  // chord parameter t (the normal part of a cubic Hermite curve from a to c).
  void rasterize(std::array<double, 2> a, std::array<double, 2> c, bool rim, std::array<double, 2> bulge = {0.0, 0.0});
  // A point in the sky plane about the outline's origin.
  std::array<double, 2> project(Vec3 p) const;
  static std::size_t fine_index(const LobeMesh& f, int i, int m);
  struct Excess {
    double distance = 0;         // projected distance outside the front outline (< 0: inside)
    bool rim = false;            // that part of the outline is the neck rim
    double x = 0, y = 0, r = 0;  // the point in the sky plane about the front star's centre
    std::size_t bin = 0;         // outline bin below the point's angle, and the fraction beyond it
    double frac = 0;
  };
  Excess outline_excess(Vec3 p) const;
  // Gradient of Excess::distance in the sky plane (along e1, e2).
  std::array<double, 2> outline_gradient(const Excess& ex) const;
  // Fraction of the sub-cell of `sp` outside the outline (OutlineTreatment::projected).
  double projected_cover(const Excess& ex, const SubCellEdges& e) const;
  bool ray_blocked(const LobeMesh& lobe, Vec3 p, Vec3 d) const;  // 12 samples (cell_ramp)
  // Largest excess of the potential over the surface's along the ray (> 0: blocked), found
  // precisely near grazing so that it varies smoothly with p.
  double ray_clearance(const LobeMesh& lobe, Vec3 p, Vec3 normal, Vec3 d) const;
  bool self_shadowed(const LobeMesh& lobe, const SurfacePoint& sp, Vec3 d) const;
  // The steps of moments, star by star and block by block (2 x 2 cells): a cell's status (hidden,
  // wholly or partly visible; near the outline; on the edge of the neck's self-shadow), a block's
  // moments from its Gauss points, or, when any of its cells is cut, from sub-points.
  struct CellStatus;
  struct LobeView;  // one star seen from the direction of the call
  void lobe_moments(const LobeView& view, std::vector<CellMoments>& out);
  CellStatus classify_cell(const LobeView& view, int i, int j);
  bool vertex_blocked(const LobeView& view, std::size_t v);  // self-shadowed, cached per vertex
  void split_block_moments(const LobeView& view, int p, int j, const std::array<std::size_t, 4>& cz,
                           const std::array<CellStatus, 4>& st, std::vector<CellMoments>& out);
  // The neck's self-shadow on the 3 x 3 probe sub-points of row `row` of a column pair's points.
  std::array<double, 9> shadow_grid(const LobeView& view, std::span<const SubPoint> pts, int row) const;
  // Fraction of sub-point k's sub-cell outside the front star's outline; `ramp` is the sub-cell's
  // size (the width of the cell_ramp transition).
  double edge_cover(std::span<const SubPoint> pts, std::size_t k, double ramp) const;
  // Sub-points of the pair of rows (p, p + 1) in column j of lobe l: 2 sub x sub points, row p's
  // first. Built on first use and kept, since the geometry does not depend on the direction.
  std::span<const SubPoint> pair_points(std::size_t l, int p, int j);

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  std::span<const LobeMesh> lobes_;
  double x_neck_;
  VisibilityOptions opt_;
  SpotMap spot_;
  std::vector<double> cos_bin_, sin_bin_, outline_r_;
  std::vector<unsigned char> outline_rim_;
  std::array<std::vector<signed char>, 2> vertex_ray_;  // scratch of moments
  std::vector<double> fine_mu_;                         // scratch of build_outline
  std::vector<Vec3> fine_pos_;
  // A horizon crossing in the sky plane: position about the front star's centre, and the
  // projected surface normal there (only with OutlineTreatment::projected).
  struct Crossing {  // no default initialisers: the marching-squares loop fills only what it uses
    std::array<double, 2> pos, normal;
  };
  std::vector<Crossing> merid_pt_;
  std::vector<unsigned char> merid_has_;
  Vec3 outline_origin_, outline_e1_, outline_e2_;
  std::array<std::vector<double>, 2> vmu_;
  std::array<std::vector<std::size_t>, 2> pair_offset_;
  std::array<std::vector<SubPoint>, 2> pair_store_;
};

}  // namespace cbfit::synth
