#pragma once
// Surface mesh of one star of the envelope (its part on its own side of the neck plane).
//
// Each star is described from its own centre in polar coordinates about the line of centres:
// direction (sigma cos theta, sin theta cos phi, sin theta sin phi), with sigma pointing away from
// the companion, theta = 0 at the star's back point and theta = s * theta_max(phi), where
// theta_max(phi) is the direction of the neck rim, so s in [0, 1] covers the star exactly up to
// the neck plane. The grid is regular in u with s = 1 - (1 - u)^2, which crowds the cells
// towards the neck where the surface bends sharply away from the radial direction. The mesh is
// a regular grid in (u, phi): ns x nphi cells whose points carry the quadrature area (exact
// area element r^2 sin(theta) theta_max / cos(gamma)) and ns+1 x nphi vertices that carry
// positions and normals for the horizon and the partial cells. ns and nphi are even: the cells
// form 2 x 2 blocks whose four points are the product Gauss nodes of the block, so smooth
// integrals over any union of whole blocks are fourth-order accurate.
#include <array>
#include <functional>
#include <vector>

#include "roche.h"
#include "vec3.h"

namespace cbfit::synth {

// A closed surface seen from a centre: potential(p) > level inside.
struct SurfaceModel {
  std::function<double(Vec3)> potential;
  std::function<Vec3(Vec3)> gradient;  // points inwards, length = local gravity
  double level = 0;
  // Distance from `centre` along unit `dir` to the surface, starting from `guess`, searched no
  // further than `rmax`.
  std::function<double(Vec3, Vec3, double, double)> radius;
};

struct SurfacePoint {
  Vec3 pos, normal;                        // outward unit normal
  double r = 0, gravity = 0, density = 0;  // density = dA / (ds dphi); on vertices dA / (du dphi)
};

struct LobeMesh {
  int ns = 0, nphi = 0, hf = 1;  // hf: fine meridians per vertex meridian (for horizons)
  Vec3 centre;
  double sigma = 1;
  double x_split = 0;  // the neck plane x = x_split bounds the star (ignored when has_split is false)
  bool has_split = false;
  double x_far = 0;                       // with has_split: the star lies between x_split and x_far (an L2/L3 point)
  const SurfaceModel* surface = nullptr;  // not owned; must outlive the mesh
  std::vector<double> theta_max;          // per fine meridian, nphi * hf values
  std::vector<Vec3> rim;                  // neck rim point per fine meridian
  std::vector<SurfacePoint> vertex;       // (ns + 1) * nphi, index i * nphi + j
  std::vector<SurfacePoint> cell;         // ns * nphi, at the Gauss nodes of their block
  std::vector<double> area;               // Gauss weight of the cell point
  std::vector<double> cell_u, cell_phi;   // cell-centre grid parameters
  std::vector<double> cell_size;          // largest centre-to-corner distance
  double bound_radius = 0;                // largest distance of the surface from `centre`

  int fine_count() const { return nphi * hf; }
  static double s_of_u(double u) { return 1 - (1 - u) * (1 - u); }
  static double ds_du(double u) { return 2 * (1 - u); }
  double fine_phi(int m) const;
  // Exact surface point at parameter s on fine meridian m (starting guess r0 > 0 optional).
  SurfacePoint point_on_fine(double s, int m, double r0 = 0) const;
  // The same at any angle phi, with the neck direction tmax there.
  SurfacePoint point_at(double s, double phi, double tmax, double r0 = 0) const;
};

// Lagrange weights of the nodes -1, 0, 1, 2 at v (cubic interpolation between nodes 0 and 1).
inline std::array<double, 4> cubic_weights(double v) {
  return {-v * (v - 1) * (v - 2) / 6, (v + 1) * (v - 1) * (v - 2) / 2, -(v + 1) * v * (v - 2) / 2,
          (v + 1) * v * (v - 1) / 6};
}
// Their derivatives with respect to v.
inline std::array<double, 4> cubic_weight_derivatives(double v) {
  return {-(3 * v * v - 6 * v + 2) / 6, (3 * v * v - 4 * v - 1) / 2, -(3 * v * v - 2 * v - 2) / 2, (3 * v * v - 1) / 6};
}

// theta_max is given on the nphi * hf fine meridians (phi_m = 2 pi m / (nphi hf)); hf even.
// `theta_max_at(phi)` gives it at any phi (for the cell points, which lie between fine
// meridians); when empty, the table is interpolated (cubic). With has_split, the star ends at the
// plane x = x_split.
LobeMesh build_lobe(const SurfaceModel& surface, Vec3 centre, double sigma, int ns, int nphi, int hf,
                    std::vector<double> theta_max, bool has_split = false, double x_split = 0, double x_far = 0,
                    const std::function<double(double)>& theta_max_at = {});

// Surface model of the Roche envelope Omega = omega for mass ratio q.
SurfaceModel roche_surface(double q, double omega);

// The two stars of an envelope, split at x_neck.
std::array<LobeMesh, 2> build_envelope_meshes(const Envelope& env, const SurfaceModel& surface, int ns, int nphi,
                                              int hf);

}  // namespace cbfit::synth
