/*
 * Builds the surface grid of each star in a two-star envelope by shooting rays from the star's
 * centre until they meet an equipotential. build_envelope_meshes measures the neck's radius around
 * the split plane, turns it into a limiting polar angle per fine meridian and calls build_lobe
 * once per star. build_lobe fills the vertices first, because their radii are the starting guesses
 * for the cell points and the rim. Vertices, cells and rim all go through point_at, which asks the
 * surface model for radius and gradient and derives position, normal and area density.
 */
#include "mesh.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace cbfit::synth {
namespace {
constexpr double kTwoPi = 2 * std::numbers::pi;
}

double LobeMesh::fine_phi(int m) const { return kTwoPi * m / fine_count(); }

SurfacePoint LobeMesh::point_on_fine(double s, int m, double r0) const {
  return point_at(s, fine_phi(m), theta_max[static_cast<std::size_t>(m)], r0);
}

SurfacePoint LobeMesh::point_at(double s, double phi, double tmax, double r0) const {
  const double th = s * tmax;
  const Vec3 dir{sigma * std::cos(th), std::sin(th) * std::cos(phi), std::sin(th) * std::sin(phi)};
  SurfacePoint p;
  double rmax = 4;
  // A ray heading for the split plane is searched only as far as that plane. The tiny relative
  // slack keeps the root of a rim ray, which lies on the plane itself, inside the interval.
  if (has_split && dir.x * (x_split - centre.x) > 0) rmax = (x_split - centre.x) / dir.x * (1 + 1e-12);
  // Rays heading the other way stop at x_far, so the search cannot run on beyond that point.
  if (has_split && dir.x * (x_far - centre.x) > 0) rmax = std::min(rmax, (x_far - centre.x) / dir.x);
  p.r = surface->radius(centre, dir, r0 > 0 ? r0 : 0.3, rmax);
  p.pos = centre + p.r * dir;
  const Vec3 g = surface->gradient(p.pos);
  p.gravity = norm(g);
  // The gradient points inwards, hence the minus sign. Where gravity vanishes the ray direction
  // stands in, since the division would give no usable normal.
  p.normal = p.gravity > 1e-12 ? (-1.0 / p.gravity) * g : dir;
  // The floor keeps the density finite where the surface runs almost along the ray.
  const double cosg = std::max(dot(dir, p.normal), 1e-6);
  p.density = p.r * p.r * std::sin(th) * tmax / cosg;
  return p;
}

namespace {
// Periodic cubic interpolation of a table over [0, 2 pi).
double periodic_cubic(const std::vector<double>& table, double phi) {
  const auto n = static_cast<long>(table.size());
  const double x = phi / kTwoPi * static_cast<double>(n);
  const auto k = static_cast<long>(std::floor(x));
  const double v = x - static_cast<double>(k);
  // Taking the remainder twice brings negative indices into the table as well: with n = 8, i = -1
  // gives -1 + 8 = 7.
  auto at = [&](long i) { return table[static_cast<std::size_t>(((i % n) + n) % n)]; };
  const std::array<double, 4> w = cubic_weights(v);
  return w[0] * at(k - 1) + w[1] * at(k) + w[2] * at(k + 1) + w[3] * at(k + 2);
}
}  // namespace

LobeMesh build_lobe(const SurfaceModel& surface, Vec3 centre, double sigma, int ns, int nphi, int hf,
                    std::vector<double> theta_max, bool has_split, double x_split, double x_far,
                    const std::function<double(double)>& theta_max_at) {
  LobeMesh mesh;
  mesh.x_far = x_far;
  mesh.has_split = has_split;
  mesh.x_split = x_split;
  mesh.ns = ns;
  mesh.nphi = nphi;
  mesh.hf = hf;
  mesh.centre = centre;
  mesh.sigma = sigma;
  mesh.surface = &surface;
  mesh.theta_max = std::move(theta_max);
  const auto nsz = static_cast<std::size_t>(ns), nph = static_cast<std::size_t>(nphi);
  mesh.vertex.resize((nsz + 1) * nph);
  mesh.cell.resize(nsz * nph);
  mesh.area.resize(nsz * nph);
  mesh.cell_u.resize(nsz * nph);
  mesh.cell_phi.resize(nsz * nph);
  mesh.cell_size.resize(nsz * nph);
  double guess = 0;
  // Each radius is the guess for the next point along the meridian, and a new meridian starts from
  // the back point of the one before, not from its distant rim.
  for (int j = 0; j < nphi; ++j) {
    for (int i = 0; i <= ns; ++i) {
      const double u = static_cast<double>(i) / ns;
      SurfacePoint p = mesh.point_on_fine(LobeMesh::s_of_u(u), j * hf, guess);
      // Changes the density from per ds to per du. It becomes zero in the last row, where ds_du(1)
      // = 0.
      p.density *= LobeMesh::ds_du(u);
      guess = p.r;
      mesh.vertex[static_cast<std::size_t>(i * nphi + j)] = p;
      mesh.bound_radius = std::max(mesh.bound_radius, p.r);
    }
    guess = mesh.vertex[static_cast<std::size_t>(j)].r;
  }
  const double dphi = kTwoPi / nphi;
  // Offset of the two Gauss points from the middle of a block. node(0) and node(1) come to about
  // 0.423 and 1.577, so each point stays within its own cell.
  const double g = 1 / std::sqrt(3.0);
  // Gauss nodes of a block of two intervals, in units of one interval from the block's start.
  // The block's first interval, 2 (k / 2), is a whole number by design.
  auto node = [g](int k) { return 2 * (k / 2) + 1 + (k % 2 == 0 ? -g : g); };  // NOLINT(bugprone-integer-division)
  std::vector<double> col_phi(nph), col_tmax(nph);
  for (int j = 0; j < nphi; ++j) {
    col_phi[static_cast<std::size_t>(j)] = node(j) * dphi;
    col_tmax[static_cast<std::size_t>(j)] = theta_max_at
                                                ? theta_max_at(col_phi[static_cast<std::size_t>(j)])
                                                : periodic_cubic(mesh.theta_max, col_phi[static_cast<std::size_t>(j)]);
  }
  for (int j = 0; j < nphi; ++j) {
    for (int i = 0; i < ns; ++i) {
      const auto c = static_cast<std::size_t>(i * nphi + j);
      const double u = node(i) / ns;
      // Vertex c is the corner of cell c with the smallest u and phi, as both arrays use i * nphi
      // + j, so its radius is a close guess.
      const SurfacePoint p = mesh.point_at(LobeMesh::s_of_u(u), col_phi[static_cast<std::size_t>(j)],
                                           col_tmax[static_cast<std::size_t>(j)], mesh.vertex[c].r);
      mesh.cell[c] = p;
      // Both Gauss weights of a block are 1 in units of one interval, so the weight is just
      // density times du times dphi.
      mesh.area[c] = p.density * LobeMesh::ds_du(u) * dphi / ns;
      mesh.cell_u[c] = u;
      mesh.cell_phi[c] = col_phi[static_cast<std::size_t>(j)];
      const int j1 = (j + 1) % nphi;
      double size = 0;
      for (int v : {i * nphi + j, i * nphi + j1, (i + 1) * nphi + j, (i + 1) * nphi + j1})
        size = std::max(size, norm(mesh.vertex[static_cast<std::size_t>(v)].pos - p.pos));
      mesh.cell_size[c] = size;
    }
  }
  mesh.rim.resize(static_cast<std::size_t>(mesh.fine_count()));
  for (int m = 0; m < mesh.fine_count(); ++m) {
    // Integer division picks the vertex meridian at or just before m, whose rim vertex supplies
    // the guess.
    const int j = m / hf;
    mesh.rim[static_cast<std::size_t>(m)] =
        mesh.point_on_fine(1.0, m, mesh.vertex[static_cast<std::size_t>(ns * nphi + j)].r).pos;
  }
  return mesh;
}

SurfaceModel roche_surface(double q, double omega) {
  SurfaceModel s;
  s.potential = [q](Vec3 p) { return roche_potential(q, p); };
  s.gradient = [q](Vec3 p) { return roche_gradient(q, p); };
  s.level = omega;
  s.radius = [q, omega](Vec3 c, Vec3 dir, double guess, double rmax) {
    return radial_distance(q, omega, c, dir, guess, rmax);
  };
  return s;
}

std::array<LobeMesh, 2> build_envelope_meshes(const Envelope& env, const SurfaceModel& surface, int ns, int nphi,
                                              int hf) {
  const int nfine = nphi * hf;
  std::vector<double> rho(static_cast<std::size_t>(nfine));
  for (int m = 0; m < nfine; ++m) {
    const double phi = kTwoPi * m / nfine;
    // With f == 0 the neck has shrunk to a point, so no radius is searched for.
    rho[static_cast<std::size_t>(m)] = env.f == 0 ? 0.0 : cross_section_radius(env.q, env.omega, env.x_neck, phi);
  }
  std::array<LobeMesh, 2> out;
  for (int star = 0; star < 2; ++star) {
    const double cx = star == 0 ? 0.0 : 1.0;
    const double sigma = star == 0 ? -1.0 : 1.0;
    std::vector<double> tmax(static_cast<std::size_t>(nfine));
    // The neck lies against the sigma direction, so the second argument is negative and the angle
    // exceeds pi / 2. For x_neck = 0.5 and rho = 0.2, star 0 gets atan2(0.2, -0.5), about 2.76;
    // rho = 0 gives pi.
    for (std::size_t m = 0; m < tmax.size(); ++m) tmax[m] = std::atan2(rho[m], sigma * (env.x_neck - cx));
    // Capturing env by reference is enough because build_lobe calls this while it runs and does
    // not store it.
    auto tmax_at = [&env, cx, sigma](double phi) {
      const double neck = env.f == 0 ? 0.0 : cross_section_radius(env.q, env.omega, env.x_neck, phi);
      return std::atan2(neck, sigma * (env.x_neck - cx));
    };
    out[static_cast<std::size_t>(star)] = build_lobe(surface, {cx, 0, 0}, sigma, ns, nphi, hf, std::move(tmax), true,
                                                     env.x_neck, star == 0 ? env.crit.x_l3 : env.crit.x_l2, tmax_at);
  }
  return out;
}

}  // namespace cbfit::synth
