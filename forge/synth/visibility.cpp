#include "visibility.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace cbfit::synth {
namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

std::size_t vidx(const LobeMesh& l, int i, int j) { return static_cast<std::size_t>(i * l.nphi + j); }

// Adds w * mu^(k+1) for k < kLdTerms.
void add_powers(std::array<double, kLdTerms>& m, double w, double mu) {
  double p = w * mu;
  for (double& v : m) {
    v += p;
    p *= mu;
  }
}

}  // namespace

VisibilityEngine::VisibilityEngine(std::span<const LobeMesh> lobes, double x_neck, VisibilityOptions opt)
    : lobes_(lobes), x_neck_(x_neck), opt_(opt) {
  const auto k = static_cast<std::size_t>(opt_.outline_bins);
  cos_bin_.resize(k);
  sin_bin_.resize(k);
  outline_r_.resize(k);
  for (std::size_t b = 0; b < k; ++b) {
    cos_bin_[b] = std::cos(kTwoPi * static_cast<double>(b) / static_cast<double>(k));
    sin_bin_[b] = std::sin(kTwoPi * static_cast<double>(b) / static_cast<double>(k));
  }
}

double VisibilityEngine::outline_excess(Vec3 p) const {
  const Vec3 v = p - outline_origin_;
  const double x = dot(v, outline_e1_), y = dot(v, outline_e2_);
  const double r = std::hypot(x, y);
  double a = std::atan2(y, x);
  if (a < 0) a += kTwoPi;
  const auto nb = outline_r_.size();
  const double pos = a / kTwoPi * static_cast<double>(nb);
  const auto k0 = std::min(static_cast<std::size_t>(pos), nb - 1);
  const double fr = pos - static_cast<double>(k0);
  const double rr = (1 - fr) * outline_r_[k0] + fr * outline_r_[(k0 + 1) % nb];
  return r - rr;
}

bool VisibilityEngine::ray_blocked(const LobeMesh& lobe, Vec3 p, Vec3 d) const {
  // March towards the observer until the ray passes the star's centre plane or leaves the
  // star's bounding sphere (beyond it the potential rises again without any matter).
  const Vec3 rel = p - lobe.centre;
  const double b = dot(rel, d);
  const double disc = b * b - (dot(rel, rel) - lobe.bound_radius * lobe.bound_radius);
  const double t_exit = disc > 0 ? -b + std::sqrt(disc) : 0.0;
  const double tmax = std::min(t_exit, (lobe.centre.x - p.x) / d.x);
  if (!(tmax > 0)) return false;
  constexpr int n = 12;
  for (int k = 1; k <= n; ++k) {
    const Vec3 q = p + (tmax * k / n) * d;
    if (lobe.surface->potential(q) > lobe.surface->level) return true;
  }
  return false;
}

void VisibilityEngine::build_outline(int front, Vec3 d, Vec3 e1, Vec3 e2) {
  const LobeMesh& f = lobes_[static_cast<std::size_t>(front)];
  const LobeMesh& b = lobes_[static_cast<std::size_t>(1 - front)];
  outline_origin_ = f.centre;
  outline_e1_ = e1;
  outline_e2_ = e2;
  std::fill(outline_r_.begin(), outline_r_.end(), 0.0);
  const std::vector<double>& mu = vmu_[static_cast<std::size_t>(front)];
  const Vec3 bc = b.centre - f.centre;
  const double bx = dot(bc, e1), by = dot(bc, e2);
  const double reach = b.bound_radius + 0.05;
  const int nfine = f.fine_count();
  const auto nb = static_cast<double>(outline_r_.size());

  auto project = [&](Vec3 p) {
    const Vec3 v = p - f.centre;
    return std::array<double, 2>{dot(v, e1), dot(v, e2)};
  };
  auto rasterize = [&](std::array<double, 2> a, std::array<double, 2> c) {
    double ta = std::atan2(a[1], a[0]), tc = std::atan2(c[1], c[0]);
    double dt = tc - ta;
    if (dt > std::numbers::pi) dt -= kTwoPi;
    if (dt < -std::numbers::pi) dt += kTwoPi;
    if (dt < 0) {
      std::swap(a, c);
      ta = tc;
      dt = -dt;
    }
    const double step = kTwoPi / nb;
    const auto k0 = static_cast<long>(std::ceil(ta / step));
    const auto k1 = static_cast<long>(std::floor((ta + dt) / step));
    const double ex = c[0] - a[0], ey = c[1] - a[1];
    const long n = static_cast<long>(outline_r_.size());
    for (long k = k0; k <= k1; ++k) {
      const auto idx = static_cast<std::size_t>(((k % n) + n) % n);
      const double ux = cos_bin_[idx], uy = sin_bin_[idx];
      const double den = ux * ey - uy * ex;
      double t = std::abs(den) > 1e-300 ? -(ux * a[1] - uy * a[0]) / den : 0.0;
      t = std::clamp(t, 0.0, 1.0);
      const double r = ux * (a[0] + t * ex) + uy * (a[1] + t * ey);
      outline_r_[idx] = std::max(outline_r_[idx], r);
    }
  };

  // Horizon crossings on each fine meridian (at most a few).
  constexpr int kMaxCross = 4;
  std::vector<std::array<std::array<double, 2>, kMaxCross>> pts(static_cast<std::size_t>(nfine));
  std::vector<int> count(static_cast<std::size_t>(nfine), 0);
  for (int m = 0; m < nfine; ++m) {
    const int j0 = m / f.hf, j1 = (j0 + 1) % f.nphi;
    const double w = static_cast<double>(m % f.hf) / f.hf;
    auto mu_at = [&](int i) { return (1 - w) * mu[vidx(f, i, j0)] + w * mu[vidx(f, i, j1)]; };
    double prev = mu_at(0);
    for (int i = 0; i < f.ns && count[static_cast<std::size_t>(m)] < kMaxCross; ++i) {
      const double next = mu_at(i + 1);
      if ((prev > 0) != (next > 0)) {
        const double fr = prev / (prev - next);
        auto lerp = [&](int jj) { return (1 - fr) * f.vertex[vidx(f, i, jj)].pos + fr * f.vertex[vidx(f, i + 1, jj)].pos; };
        const Vec3 approx = (1 - w) * lerp(j0) + w * lerp(j1);
        std::array<double, 2> pr = project(approx);
        if (std::hypot(pr[0] - bx, pr[1] - by) < reach) {
          // Secant iteration on the exact mu along this meridian.
          double s0 = LobeMesh::s_of_u((i + fr) / f.ns);
          const double ds = LobeMesh::s_of_u((i + 1.0) / f.ns) - LobeMesh::s_of_u(static_cast<double>(i) / f.ns);
          SurfacePoint p0 = f.point_on_fine(s0, m, f.vertex[vidx(f, i, j0)].r);
          double m0 = dot(p0.normal, d);
          // Second point from the slope of the interpolated mu along the meridian.
          double s1 = std::clamp(s0 - m0 * ds / (next - prev), 0.0, 1.0);
          if (s1 == s0) s1 = std::clamp(s0 + 1e-3 * ds, 0.0, 1.0);
          SurfacePoint p1 = f.point_on_fine(s1, m, p0.r);
          double m1 = dot(p1.normal, d);
          for (int it = 0; it < 8 && std::abs(m1) > 1e-11 && m1 != m0; ++it) {
            const double s2 = std::clamp(s1 - m1 * (s1 - s0) / (m1 - m0), 0.0, 1.0);
            s0 = s1;
            m0 = m1;
            s1 = s2;
            p1 = f.point_on_fine(s1, m, p1.r);
            m1 = dot(p1.normal, d);
          }
          pr = project(p1.pos);
        }
        pts[static_cast<std::size_t>(m)][static_cast<std::size_t>(count[static_cast<std::size_t>(m)]++)] = pr;
      }
      prev = next;
    }
  }
  for (int m = 0; m < nfine; ++m) {
    const int m1 = (m + 1) % nfine;
    const auto a = static_cast<std::size_t>(m), c = static_cast<std::size_t>(m1);
    const int nc = std::min(count[a], count[c]);
    for (int k = 0; k < nc; ++k) rasterize(pts[a][static_cast<std::size_t>(k)], pts[c][static_cast<std::size_t>(k)]);
    rasterize(project(f.rim[a]), project(f.rim[c]));
  }
  // Bins that no segment reached (gaps of a few bins where the horizon meets the rim) are
  // interpolated linearly between the nearest reached bins on either side.
  const std::size_t n = outline_r_.size();
  std::size_t first = n;
  for (std::size_t k = 0; k < n; ++k)
    if (outline_r_[k] > 0) {
      first = k;
      break;
    }
  if (first == n) return;
  std::size_t last = first;
  for (std::size_t step = 1; step <= n; ++step) {
    const std::size_t k = (first + step) % n;
    if (outline_r_[k] > 0 || step == n) {
      const std::size_t gap = step - (last >= first ? last - first : last + n - first);
      for (std::size_t g = 1; g < gap; ++g) {
        const double t = static_cast<double>(g) / static_cast<double>(gap);
        outline_r_[(last + g) % n] = (1 - t) * outline_r_[last] + t * outline_r_[k];
      }
      last = k;
    }
  }
}

void VisibilityEngine::moments(Vec3 d, std::vector<CellMoments>& out) {
  out.clear();
  // Sky-plane basis perpendicular to d.
  Vec3 e1 = cross(Vec3{0, 0, 1}, d);
  if (norm(e1) < 1e-9) e1 = {1, 0, 0};
  e1 = normalized(e1);
  const Vec3 e2 = cross(d, e1);

  const std::size_t nl = lobes_.size();
  for (std::size_t l = 0; l < nl; ++l) {
    const LobeMesh& lobe = lobes_[l];
    vmu_[l].resize(lobe.vertex.size());
    for (std::size_t v = 0; v < lobe.vertex.size(); ++v) vmu_[l][v] = dot(lobe.vertex[v].normal, d);
  }
  const bool pair = nl == 2 && std::abs(d.x) > 1e-9;
  const int front = d.x > 0 ? 1 : 0;
  bool outline = false;
  if (pair) {
    const LobeMesh& f = lobes_[static_cast<std::size_t>(front)];
    const LobeMesh& b = lobes_[static_cast<std::size_t>(1 - front)];
    const Vec3 v = b.centre - f.centre;
    const Vec3 perp = v - dot(v, d) * d;
    if (norm(perp) < f.bound_radius + b.bound_radius) {
      build_outline(front, d, e1, e2);
      outline = true;
    }
  }

  const int sub = opt_.sub;
  for (std::size_t l = 0; l < nl; ++l) {
    const LobeMesh& lobe = lobes_[l];
    const std::vector<double>& mu = vmu_[l];
    const bool is_back = pair && static_cast<int>(l) != front;
    const bool is_front = pair && static_cast<int>(l) == front;
    enum class Vis { hidden, full, partial };
    struct Status {
      Vis vis = Vis::hidden;
      bool edge = false;  // near the front star's outline
      double muc = 0;
    };
    auto classify = [&](int i, int j) {
      Status st;
      const auto cz = static_cast<std::size_t>(i * lobe.nphi + j);
      const int j1 = (j + 1) % lobe.nphi;
      const SurfacePoint& cp = lobe.cell[cz];
      st.muc = dot(cp.normal, d);
      const double m00 = mu[vidx(lobe, i, j)], m01 = mu[vidx(lobe, i, j1)], m10 = mu[vidx(lobe, i + 1, j)],
                   m11 = mu[vidx(lobe, i + 1, j1)];
      if (std::max({st.muc, m00, m01, m10, m11}) <= 0) return st;
      if (is_back && outline) {
        const double ex = outline_excess(cp.pos);
        const double size = lobe.cell_size[cz];
        if (ex < -size) return st;
        st.edge = ex < size;
      }
      if (is_front && st.muc > 0) {
        const double t = (cp.pos.x - x_neck_) / (lobe.centre.x - x_neck_);
        const bool faces_neck = cp.normal.x * (x_neck_ - lobe.centre.x) > 0;
        if (t > 0 && t < 1 && faces_neck && ray_blocked(lobe, cp.pos, d)) return st;
      }
      st.vis = std::min({st.muc, m00, m01, m10, m11}) > 0 && !st.edge ? Vis::full : Vis::partial;
      return st;
    };
    for (int p = 0; p < lobe.ns; p += 2) {
      for (int j = 0; j < lobe.nphi; ++j) {
        const std::array<Status, 2> st{classify(p, j), classify(p + 1, j)};
        // A pair of full cells keeps its Gauss weights; otherwise each cell stands for itself.
        const bool gauss = st[0].vis == Vis::full && st[1].vis == Vis::full;
        for (int row = 0; row < 2; ++row) {
          const Status& s = st[static_cast<std::size_t>(row)];
          if (s.vis == Vis::hidden) continue;
          const int i = p + row;
          const int c = i * lobe.nphi + j;
          const auto cz = static_cast<std::size_t>(c);
          const double area = gauss ? lobe.area[cz] : lobe.area_cell[cz];
          CellMoments cm;
          cm.star = static_cast<int>(l);
          cm.cell = c;
          if (s.vis == Vis::full) {
            // Outside a Gauss pair the cell is integrated at its centre, where mu follows from the
            // linear fit through the pair's two points.
            const double mean = 0.5 * (st[0].muc + st[1].muc);
            const double tilt = (st[1].muc - st[0].muc) * std::sqrt(3.0) / 4;
            add_powers(cm.m, area, gauss ? s.muc : (row == 0 ? mean - tilt : mean + tilt));
          } else {
            const int j1 = (j + 1) % lobe.nphi;
            const std::size_t v00 = vidx(lobe, i, j), v01 = vidx(lobe, i, j1), v10 = vidx(lobe, i + 1, j),
                              v11 = vidx(lobe, i + 1, j1);
            const SurfacePoint& p00 = lobe.vertex[v00];
            const SurfacePoint& p01 = lobe.vertex[v01];
            const SurfacePoint& p10 = lobe.vertex[v10];
            const SurfacePoint& p11 = lobe.vertex[v11];
            double wsum = 0;
            bool any = false;
            for (int a = 0; a < sub; ++a) {
              const double u = (a + 0.5) / sub;
              for (int b = 0; b < sub; ++b) {
                const double v = (b + 0.5) / sub;
                const double w00 = (1 - u) * (1 - v), w01 = (1 - u) * v, w10 = u * (1 - v), w11 = u * v;
                const double dens = w00 * p00.density + w01 * p01.density + w10 * p10.density + w11 * p11.density;
                wsum += dens;
                const double m = w00 * mu[v00] + w01 * mu[v01] + w10 * mu[v10] + w11 * mu[v11];
                if (m <= 0) continue;
                const Vec3 n = w00 * p00.normal + w01 * p01.normal + w10 * p10.normal + w11 * p11.normal;
                const double mus = m / norm(n);
                if (s.edge) {
                  const Vec3 pos = w00 * p00.pos + w01 * p01.pos + w10 * p10.pos + w11 * p11.pos;
                  if (outline_excess(pos) < 0) continue;
                }
                add_powers(cm.m, dens, mus);
                any = true;
              }
            }
            if (!any || wsum <= 0) continue;
            for (double& x : cm.m) x *= area / wsum;
          }
          out.push_back(cm);
        }
      }
    }
  }
}

}  // namespace cbfit::synth
