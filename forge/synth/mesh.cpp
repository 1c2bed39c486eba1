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
  const double phi = fine_phi(m);
  const double tmax = theta_max[static_cast<std::size_t>(m)];
  const double th = s * tmax;
  const Vec3 dir{sigma * std::cos(th), std::sin(th) * std::cos(phi), std::sin(th) * std::sin(phi)};
  SurfacePoint p;
  double rmax = 4;
  if (has_split && dir.x * (x_split - centre.x) > 0) rmax = (x_split - centre.x) / dir.x * (1 + 1e-12);
  if (has_split && dir.x * (x_far - centre.x) > 0) rmax = std::min(rmax, (x_far - centre.x) / dir.x);
  p.r = surface->radius(centre, dir, r0 > 0 ? r0 : 0.3, rmax);
  p.pos = centre + p.r * dir;
  const Vec3 g = surface->gradient(p.pos);
  p.gravity = norm(g);
  p.normal = p.gravity > 1e-12 ? (-1.0 / p.gravity) * g : dir;
  const double cosg = std::max(dot(dir, p.normal), 1e-6);
  p.density = p.r * p.r * std::sin(th) * tmax / cosg;
  return p;
}

LobeMesh build_lobe(const SurfaceModel& surface, Vec3 centre, double sigma, int ns, int nphi, int hf,
                    std::vector<double> theta_max, bool has_split, double x_split, double x_far) {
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
  for (int j = 0; j < nphi; ++j) {
    for (int i = 0; i <= ns; ++i) {
      const double u = static_cast<double>(i) / ns;
      SurfacePoint p = mesh.point_on_fine(LobeMesh::s_of_u(u), j * hf, guess);
      p.density *= LobeMesh::ds_du(u);
      guess = p.r;
      mesh.vertex[static_cast<std::size_t>(i * nphi + j)] = p;
      mesh.bound_radius = std::max(mesh.bound_radius, p.r);
    }
    guess = mesh.vertex[static_cast<std::size_t>(j)].r;
  }
  const double dphi = kTwoPi / nphi;
  for (int j = 0; j < nphi; ++j) {
    for (int i = 0; i < ns; ++i) {
      const auto c = static_cast<std::size_t>(i * nphi + j);
      // Rows come in pairs whose points are the 2-point Gauss nodes of the pair's interval, so
      // smooth integrals over the mesh are fourth-order accurate in u (spectral in phi).
      const double u = (2 * (i / 2) + 1 + (i % 2 == 0 ? -1.0 : 1.0) / std::sqrt(3.0)) / ns;
      const SurfacePoint p = mesh.point_on_fine(LobeMesh::s_of_u(u), j * hf + hf / 2, mesh.vertex[c].r);
      mesh.cell[c] = p;
      mesh.area[c] = p.density * LobeMesh::ds_du(u) * dphi / ns;
      mesh.cell_u[c] = u;
      mesh.cell_phi[c] = (j + 0.5) * dphi;
      const int j1 = (j + 1) % nphi;
      double size = 0;
      for (int v : {i * nphi + j, i * nphi + j1, (i + 1) * nphi + j, (i + 1) * nphi + j1})
        size = std::max(size, norm(mesh.vertex[static_cast<std::size_t>(v)].pos - p.pos));
      mesh.cell_size[c] = size;
    }
  }
  mesh.area_cell.resize(nsz * nph);
  for (int i = 0; i + 1 < ns; i += 2) {
    for (int j = 0; j < nphi; ++j) {
      const auto a = static_cast<std::size_t>(i * nphi + j), b = a + nph;
      const double mean = 0.5 * (mesh.area[a] + mesh.area[b]);
      const double tilt = (mesh.area[b] - mesh.area[a]) * std::sqrt(3.0) / 4;
      mesh.area_cell[a] = mean - tilt;
      mesh.area_cell[b] = mean + tilt;
    }
  }
  mesh.rim.resize(static_cast<std::size_t>(mesh.fine_count()));
  for (int m = 0; m < mesh.fine_count(); ++m) {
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
    rho[static_cast<std::size_t>(m)] =
        env.f == 0 ? 0.0 : cross_section_radius(env.q, env.omega, env.x_neck, phi);
  }
  std::array<LobeMesh, 2> out;
  for (int star = 0; star < 2; ++star) {
    const double cx = star == 0 ? 0.0 : 1.0;
    const double sigma = star == 0 ? -1.0 : 1.0;
    std::vector<double> tmax(static_cast<std::size_t>(nfine));
    for (std::size_t m = 0; m < tmax.size(); ++m) tmax[m] = std::atan2(rho[m], sigma * (env.x_neck - cx));
    out[static_cast<std::size_t>(star)] = build_lobe(surface, {cx, 0, 0}, sigma, ns, nphi, hf, std::move(tmax), true, env.x_neck,
                                                star == 0 ? env.crit.x_l3 : env.crit.x_l2);
  }
  return out;
}

}  // namespace cbfit::synth
