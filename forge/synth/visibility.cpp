#include "visibility.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

namespace cbfit::synth {
namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

std::size_t vidx(const LobeMesh& l, int i, int j) { return static_cast<std::size_t>(i * l.nphi + j); }

// Adds w * mu^(k+1) for k < kLdTerms, or w * mu^(k/2+1) in the half-power basis.
void add_powers(std::array<double, kLdTerms>& m, double w, double mu, bool half_powers) {
  double p = w * mu;
  const double step = half_powers ? std::sqrt(std::max(mu, 0.0)) : mu;
  for (double& v : m) {
    v += p;
    p *= step;
  }
}

// P(z + X + Y > 0) for X, Y uniform on [-a, a] and [-b, b]: the share of a parallelogram on the
// positive side of a straight line, z being the signed distance of its centre and a, b the
// half-spreads of the distance over its two edges (a trapezoidal density; C1 in z).
double share_outside(double z, double a, double b) {
  const double wide = std::max(a, b), narrow = std::min(a, b);
  if (z >= wide + narrow) return 1.0;
  if (z <= -(wide + narrow)) return 0.0;
  if (std::abs(z) <= wide - narrow) return 0.5 + 0.5 * z / wide;
  const double t = wide + narrow - std::abs(z);
  const double tail = t * t / (8 * wide * narrow);
  return z > 0 ? 1 - tail : tail;
}

// atan2 to about 5e-10 rad (the arctangent series to t^19 after reducing |t| below tan(pi/8)),
// for the projected outline's hot loops; continuous up to that error.
double fast_atan2(double y, double x) {
  const double ax = std::abs(x), ay = std::abs(y);
  const double hi = std::max(ax, ay), lo = std::min(ax, ay);
  if (!(hi > 0)) return 0.0;
  double t = lo / hi, base = 0;
  if (t > 0.41421356237309503) {
    t = (t - 1) / (t + 1);
    base = std::numbers::pi / 4;
  }
  const double t2 = t * t;
  // atan(t) = t (1 + t^2 (-1/3 + t^2 (1/5 - t^2 (1/7 - ...)))).
  constexpr std::array<double, 9> c{-1.0 / 3, 1.0 / 5,   -1.0 / 7, 1.0 / 9,  -1.0 / 11,
                                    1.0 / 13, -1.0 / 15, 1.0 / 17, -1.0 / 19};
  double sum = c[8];
  for (int k = 7; k >= 0; --k) sum = c[static_cast<std::size_t>(k)] + t2 * sum;
  double a = base + t * (1 + t2 * sum);
  if (ay > ax) a = std::numbers::pi / 2 - a;
  if (x < 0) a = std::numbers::pi - a;
  return y < 0 ? -a : a;
}

// Quadratic Lagrange weights (and their derivatives) at x for the nodes 0, mid = last / 2, last.
void quadratic_weights(double x, double last, std::array<double, 3>& w, std::array<double, 3>& dw) {
  const double mid = 0.5 * last;
  if (!(last > 0)) {
    w = {1, 0, 0};
    dw = {0, 0, 0};
    return;
  }
  const std::array<double, 3> node{0.0, mid, last};
  for (std::size_t r = 0; r < 3; ++r) {
    double val = 1, der = 0;
    for (std::size_t o = 0; o < 3; ++o) {
      if (o == r) continue;
      const double fac = 1.0 / (node[r] - node[o]);
      der = der * (x - node[o]) * fac + val * fac;
      val *= (x - node[o]) * fac;
    }
    w[r] = val;
    dw[r] = der;
  }
}

}  // namespace

std::optional<OutlineTreatment> parse_outline_treatment(std::string_view text) {
  if (text == "projected") return OutlineTreatment::projected;
  if (text == "cell_ramp") return OutlineTreatment::cell_ramp;
  return std::nullopt;
}

const char* outline_treatment_name(OutlineTreatment t) {
  return t == OutlineTreatment::cell_ramp ? "cell_ramp" : "projected";
}

VisibilityEngine::VisibilityEngine(std::span<const LobeMesh> lobes, double x_neck, VisibilityOptions opt, SpotMap spot)
    : lobes_(lobes), x_neck_(x_neck), opt_(opt), spot_(spot) {
  const auto k = static_cast<std::size_t>(opt_.outline_bins);
  cos_bin_.resize(k);
  sin_bin_.resize(k);
  outline_r_.resize(k);
  outline_rim_.resize(k);
  if (opt_.sub < 1 || opt_.sub > kMaxSub)
    throw std::invalid_argument("sub-points per side must be 1-" + std::to_string(kMaxSub));
  for (std::size_t b = 0; b < k; ++b) {
    cos_bin_[b] = std::cos(kTwoPi * static_cast<double>(b) / static_cast<double>(k));
    sin_bin_[b] = std::sin(kTwoPi * static_cast<double>(b) / static_cast<double>(k));
  }
}

VisibilityEngine::Excess VisibilityEngine::outline_excess(Vec3 p) const {
  const Vec3 v = p - outline_origin_;
  const double x = dot(v, outline_e1_), y = dot(v, outline_e2_);
  const bool legacy = opt_.outline == OutlineTreatment::cell_ramp;
  const double r = legacy ? std::hypot(x, y) : std::sqrt(x * x + y * y);
  double a = legacy ? std::atan2(y, x) : fast_atan2(y, x);
  if (a < 0) a += kTwoPi;
  const auto nb = outline_r_.size();
  const double pos = a / kTwoPi * static_cast<double>(nb);
  const auto k0 = std::min(static_cast<std::size_t>(pos), nb - 1);
  const auto k1 = (k0 + 1) % nb;
  const double fr = pos - static_cast<double>(k0);
  const double rr = (1 - fr) * outline_r_[k0] + fr * outline_r_[k1];
  return {r - rr, outline_rim_[k0] != 0 || outline_rim_[k1] != 0, x, y, r, k0, fr};
}

std::array<double, 2> VisibilityEngine::outline_gradient(const Excess& ex) const {
  // The outline's slope dr/da from central differences at the two bins, interpolated between
  // them so that it varies continuously with the point.
  const auto nb = outline_r_.size();
  const std::size_t k0 = ex.bin, k1 = (k0 + 1) % nb, km = (k0 + nb - 1) % nb, k2 = (k1 + 1) % nb;
  const double fr = ex.frac;
  const double slope = ((1 - fr) * (outline_r_[k1] - outline_r_[km]) + fr * (outline_r_[k2] - outline_r_[k0])) * 0.5 *
                       static_cast<double>(nb) / kTwoPi;
  // distance = r - rr(a): gradient (x, y) / r - slope (-y, x) / r^2.
  const double inv = ex.r > 0 ? 1 / ex.r : 0.0;
  return {(ex.x + slope * ex.y * inv) * inv, (ex.y - slope * ex.x * inv) * inv};
}

SubCellEdges sub_cell_edges(std::span<const SubPoint> pts, std::size_t k, int sub) {
  // The sub-points of a column pair form a (2 sub) x sub grid, index a * sub + b, evenly spaced
  // in the mesh parameters: central differences inside, one-sided at the ends.
  const auto n = static_cast<std::size_t>(sub);
  const std::size_t a = k / n, b = k % n, rows = 2 * n;
  SubCellEdges e;
  const std::size_t a0 = a > 0 ? a - 1 : a, a1 = a + 1 < rows ? a + 1 : a;
  e.du = (1.0 / static_cast<double>(a1 - a0)) * (pts[a1 * n + b].pos - pts[a0 * n + b].pos);
  if (n > 1) {
    const std::size_t b0 = b > 0 ? b - 1 : b, b1 = b + 1 < n ? b + 1 : b;
    e.dv = (1.0 / static_cast<double>(b1 - b0)) * (pts[a * n + b1].pos - pts[a * n + b0].pos);
  }
  return e;
}

double VisibilityEngine::projected_cover(const Excess& ex, const SubCellEdges& e) const {
  const std::array<double, 2> g = outline_gradient(ex);
  // Half-spreads of the distance over the sub-cell's two edges, projected on the sky.
  const double a = 0.5 * std::abs(g[0] * dot(e.du, outline_e1_) + g[1] * dot(e.du, outline_e2_));
  const double b = 0.5 * std::abs(g[0] * dot(e.dv, outline_e1_) + g[1] * dot(e.dv, outline_e2_));
  return share_outside(ex.distance, a, b);
}

double VisibilityEngine::ray_clearance(const LobeMesh& lobe, Vec3 p, Vec3 normal, Vec3 d) const {
  const Vec3 rel = p - lobe.centre;
  const double b = dot(rel, d);
  const double disc = b * b - (dot(rel, rel) - lobe.bound_radius * lobe.bound_radius);
  const double t_exit = disc > 0 ? -b + std::sqrt(disc) : 0.0;
  const double tmax = std::min(t_exit, (lobe.centre.x - p.x) / d.x);
  // From a point just beyond its own horizon (mu < 0; a probe of a cell that the horizon cuts)
  // the ray first passes under the point's own surface, over a chord of about 2 R |mu|; the
  // search starts beyond it, so that only the bulge decides, and continuously in mu.
  const double t0 = 4 * lobe.bound_radius * std::max(-dot(normal, d), 0.0);
  if (!(tmax > t0)) return -1.0;
  auto excess = [&](double t) { return lobe.surface->potential(p + t * d) - lobe.surface->level; };
  constexpr int n = 12;
  auto at = [&](int k) { return t0 + (tmax - t0) * k / n; };
  double best = -std::numeric_limits<double>::infinity();
  int kb = 1;
  for (int k = 1; k <= n; ++k) {
    const double v = excess(at(k));
    if (v > best) {
      best = v;
      kb = k;
    }
  }
  // Far from grazing the samples decide; near it the maximum is refined by the parabola through
  // the best sample and its neighbours (and one more evaluation at its vertex), so that the
  // clearance varies smoothly with p. The search never goes back before the first sample, where
  // the ray leaves the point's own surface.
  if (best < -0.05 || kb == 1 || kb == n) return best;
  const double fm = excess(at(kb - 1)), fp = excess(at(kb + 1));
  const double curv = fm - 2 * best + fp;
  if (!(curv < 0)) return best;
  const double shift = std::clamp(0.5 * (fm - fp) / curv, -1.0, 1.0);
  return std::max(best, excess(t0 + (tmax - t0) * (kb + shift) / n));
}

bool VisibilityEngine::self_shadowed(const LobeMesh& lobe, const SurfacePoint& sp, Vec3 d) const {
  return opt_.outline == OutlineTreatment::cell_ramp ? ray_blocked(lobe, sp.pos, d)
                                                     : ray_clearance(lobe, sp.pos, sp.normal, d) > 0;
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

namespace {

// Fine meridian m lies between mesh meridians: the four around it and their cubic weights.
struct MeridianStencil {
  std::array<int, 4> jm;
  std::array<double, 4> lv;
};

MeridianStencil meridian_stencil(const LobeMesh& f, int m) {
  const int np = f.nphi;
  const int j0 = m / f.hf;
  return MeridianStencil{{(j0 - 1 + np) % np, j0, (j0 + 1) % np, (j0 + 2) % np},
                         cubic_weights(static_cast<double>(m % f.hf) / f.hf)};
}

// The normal at row i of fine meridian m, interpolated like the positions (only needed at the
// crossings, so not tabulated).
Vec3 fine_normal(const LobeMesh& f, int i, int m) {
  const auto [jm, lv] = meridian_stencil(f, m);
  Vec3 nv{0, 0, 0};
  for (std::size_t k = 0; k < 4; ++k) nv = nv + lv[k] * f.vertex[vidx(f, i, jm[k])].normal;
  return nv;
}

// Lagrange weights (and their derivatives) of the nodes 0 .. nr - 1 at t, nr <= 5.
void row_weights(int nr, double t, std::array<double, 5>& w, std::array<double, 5>& dw) {
  for (int r = 0; r < nr; ++r) {
    double val = 1, der = 0;
    for (int o = 0; o < nr; ++o) {
      if (o == r) continue;
      const double fac = 1.0 / (r - o);
      der = der * (t - o) * fac + val * fac;
      val *= (t - o) * fac;
    }
    w[static_cast<std::size_t>(r)] = val;
    dw[static_cast<std::size_t>(r)] = der;
  }
}

bool sign_change(double a, double c) { return (a > 0) != (c > 0); }

}  // namespace

void VisibilityEngine::build_outline(int front, Vec3 e1, Vec3 e2) {
  const LobeMesh& f = lobes_[static_cast<std::size_t>(front)];
  outline_origin_ = f.centre;
  outline_e1_ = e1;
  outline_e2_ = e2;
  std::fill(outline_r_.begin(), outline_r_.end(), 0.0);
  std::fill(outline_rim_.begin(), outline_rim_.end(), 0);
  sample_fine_meridians(f, vmu_[static_cast<std::size_t>(front)]);
  trace_horizon(f);
  fill_outline_gaps();
}

std::array<double, 2> VisibilityEngine::project(Vec3 p) const {
  const Vec3 v = p - outline_origin_;
  return {dot(v, outline_e1_), dot(v, outline_e2_)};
}

std::size_t VisibilityEngine::fine_index(const LobeMesh& f, int i, int m) {
  return static_cast<std::size_t>(i * f.fine_count() + m);
}

void VisibilityEngine::rasterize(std::array<double, 2> a, std::array<double, 2> c, bool rim,
                                 std::array<double, 2> bulge) {
  const bool curved = opt_.outline == OutlineTreatment::projected;
  const auto nb = static_cast<double>(outline_r_.size());
  double ta = curved ? fast_atan2(a[1], a[0]) : std::atan2(a[1], a[0]);
  double tc = curved ? fast_atan2(c[1], c[0]) : std::atan2(c[1], c[0]);
  double dt = tc - ta;
  if (dt > std::numbers::pi) dt -= kTwoPi;
  if (dt < -std::numbers::pi) dt += kTwoPi;
  if (dt < 0) {
    // Walking the chord backwards: t -> 1 - t swaps h10 and -h11, and the normal flips.
    std::swap(a, c);
    bulge = {bulge[1], bulge[0]};
    ta = tc;
    dt = -dt;
  }
  const bool curved_piece = bulge[0] != 0 || bulge[1] != 0;
  const double step = kTwoPi / nb;
  const auto k0 = static_cast<long>(std::ceil(ta / step));
  const auto k1 = static_cast<long>(std::floor((ta + dt) / step));
  const double ex = c[0] - a[0], ey = c[1] - a[1];
  const double inv_len = curved_piece ? 1 / std::sqrt(ex * ex + ey * ey) : 0.0;
  const long n = static_cast<long>(outline_r_.size());
  for (long k = k0; k <= k1; ++k) {
    const auto idx = static_cast<std::size_t>(((k % n) + n) % n);
    const double ux = cos_bin_[idx], uy = sin_bin_[idx];
    const double den = ux * ey - uy * ex;
    double t = std::abs(den) > 1e-300 ? -(ux * a[1] - uy * a[0]) / den : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    double r = ux * (a[0] + t * ex) + uy * (a[1] + t * ey);
    if (curved_piece) {
      // Along the ray u the curve lies off / (u . normal) beyond the chord.
      const double un = (-ux * ey + uy * ex) * inv_len;
      const double off = ((t - 2) * t + 1) * t * bulge[0] + (t - 1) * t * t * bulge[1];
      if (std::abs(un) > 0.25) r += off / un;
    }
    if (r > outline_r_[idx]) {
      outline_r_[idx] = r;
      outline_rim_[idx] = rim ? 1 : 0;
    }
  }
}

void VisibilityEngine::sample_fine_meridians(const LobeMesh& f, const std::vector<double>& mu) {
  const int nfine = f.fine_count(), rows = f.ns + 1;
  fine_mu_.resize(static_cast<std::size_t>(rows * nfine));
  fine_pos_.resize(static_cast<std::size_t>(rows * nfine));
  for (int m = 0; m < nfine; ++m) {
    const auto [jm, lv] = meridian_stencil(f, m);
    for (int i = 0; i < rows; ++i) {
      double x = 0;
      Vec3 pos{0, 0, 0};
      for (std::size_t k = 0; k < 4; ++k) {
        x += lv[k] * mu[vidx(f, i, jm[k])];
        pos = pos + lv[k] * f.vertex[vidx(f, i, jm[k])].pos;
      }
      fine_mu_[fine_index(f, i, m)] = x;
      fine_pos_[fine_index(f, i, m)] = pos;
    }
  }
}

VisibilityEngine::Crossing VisibilityEngine::meridian_crossing(const LobeMesh& f, int i, int m) const {
  const int rows = f.ns + 1;
  const int r0 = std::clamp(i - 2, 0, std::max(f.ns - 4, 0));
  const int nr = std::min(5, rows);
  const double prev = fine_mu_[fine_index(f, i, m)], next = fine_mu_[fine_index(f, i + 1, m)];
  double lo = i - r0, hi = lo + 1;  // bracket in rows from r0
  double flo = prev;
  double t = lo + prev / (prev - next);
  std::array<double, 5> w{}, dw{};
  for (int it = 0; it < 12; ++it) {
    row_weights(nr, t, w, dw);
    double fv = 0, dv = 0;
    for (int r = 0; r < nr; ++r) {
      fv += w[static_cast<std::size_t>(r)] * fine_mu_[fine_index(f, r0 + r, m)];
      dv += dw[static_cast<std::size_t>(r)] * fine_mu_[fine_index(f, r0 + r, m)];
    }
    if (std::abs(fv) < 1e-13) break;
    if ((fv > 0) == (flo > 0)) {
      lo = t;
      flo = fv;
    } else {
      hi = t;
    }
    double tn = dv != 0 ? t - fv / dv : 0.5 * (lo + hi);
    if (!(tn > lo && tn < hi)) tn = 0.5 * (lo + hi);
    if (std::abs(tn - t) < 1e-12) {
      t = tn;
      break;
    }
    t = tn;
  }
  row_weights(nr, t, w, dw);
  Vec3 pos{0, 0, 0};
  for (int r = 0; r < nr; ++r) pos = pos + w[static_cast<std::size_t>(r)] * fine_pos_[fine_index(f, r0 + r, m)];
  Crossing x{project(pos), {0, 0}};
  if (opt_.outline == OutlineTreatment::projected) {
    Vec3 nv{0, 0, 0};
    for (int r = 0; r < nr; ++r) nv = nv + w[static_cast<std::size_t>(r)] * fine_normal(f, r0 + r, m);
    x.normal = {dot(nv, outline_e1_), dot(nv, outline_e2_)};
  }
  return x;
}

VisibilityEngine::Crossing VisibilityEngine::row_crossing(const LobeMesh& f, int i, int m, int m1) const {
  const double a = fine_mu_[fine_index(f, i, m)], c = fine_mu_[fine_index(f, i, m1)];
  const double fr = a / (a - c);
  Crossing x{project((1 - fr) * fine_pos_[fine_index(f, i, m)] + fr * fine_pos_[fine_index(f, i, m1)]), {0, 0}};
  if (opt_.outline == OutlineTreatment::projected) {
    const Vec3 nv = (1 - fr) * fine_normal(f, i, m) + fr * fine_normal(f, i, m1);
    x.normal = {dot(nv, outline_e1_), dot(nv, outline_e2_)};
  }
  return x;
}

void VisibilityEngine::horizon_piece(const Crossing& a, const Crossing& c) {
  if (opt_.outline != OutlineTreatment::projected) {
    rasterize(a.pos, c.pos, false);
    return;
  }
  const double cx = c.pos[0] - a.pos[0], cy = c.pos[1] - a.pos[1];
  const double len = std::sqrt(cx * cx + cy * cy);
  auto tangent = [&](const std::array<double, 2>& n, std::array<double, 2>& t) {
    const double nn = std::sqrt(n[0] * n[0] + n[1] * n[1]);
    if (!(nn > 0) || !(len > 0)) return false;
    t = {-n[1] / nn, n[0] / nn};
    double along = (t[0] * cx + t[1] * cy) / len;
    if (along < 0) {
      t = {-t[0], -t[1]};
      along = -along;
    }
    return along > 0.5;
  };
  std::array<double, 2> ta{}, tc{};
  if (!tangent(a.normal, ta) || !tangent(c.normal, tc)) {
    rasterize(a.pos, c.pos, false);
    return;
  }
  // Normal parts of the end tangents (times the chord's length) against the chord's normal.
  const double nx = -cy / len, ny = cx / len;
  rasterize(a.pos, c.pos, false, {len * (ta[0] * nx + ta[1] * ny), len * (tc[0] * nx + tc[1] * ny)});
}

void VisibilityEngine::trace_horizon(const LobeMesh& f) {
  const int nfine = f.fine_count();
  // Meridian crossings are shared by the two grid cells on either side of a meridian edge.
  merid_pt_.resize(static_cast<std::size_t>(f.ns * nfine));
  merid_has_.assign(static_cast<std::size_t>(f.ns * nfine), 0);
  for (int m = 0; m < nfine; ++m)
    for (int i = 0; i < f.ns; ++i)
      if (sign_change(fine_mu_[fine_index(f, i, m)], fine_mu_[fine_index(f, i + 1, m)])) {
        merid_pt_[fine_index(f, i, m)] = meridian_crossing(f, i, m);
        merid_has_[fine_index(f, i, m)] = 1;
      }
  for (int m = 0; m < nfine; ++m) {
    const int m1 = (m + 1) % nfine;
    for (int i = 0; i < f.ns; ++i) {
      // Corners in order around the cell: (i, m), (i, m1), (i + 1, m1), (i + 1, m).
      const std::array<double, 4> c{fine_mu_[fine_index(f, i, m)], fine_mu_[fine_index(f, i, m1)],
                                    fine_mu_[fine_index(f, i + 1, m1)], fine_mu_[fine_index(f, i + 1, m)]};
      std::array<Crossing, 4> x;  // the first n are set
      int n = 0;
      if (sign_change(c[0], c[1])) x[static_cast<std::size_t>(n++)] = row_crossing(f, i, m, m1);
      if (merid_has_[fine_index(f, i, m1)]) x[static_cast<std::size_t>(n++)] = merid_pt_[fine_index(f, i, m1)];
      if (sign_change(c[2], c[3])) x[static_cast<std::size_t>(n++)] = row_crossing(f, i + 1, m, m1);
      if (merid_has_[fine_index(f, i, m)]) x[static_cast<std::size_t>(n++)] = merid_pt_[fine_index(f, i, m)];
      if (n == 2) {
        horizon_piece(x[0], x[1]);
      } else if (n == 4) {
        // Saddle: join so that the centre's sign separates the pieces.
        const double centre = 0.25 * (c[0] + c[1] + c[2] + c[3]);
        if ((centre > 0) == (c[0] > 0)) {
          horizon_piece(x[0], x[1]);
          horizon_piece(x[2], x[3]);
        } else {
          horizon_piece(x[3], x[0]);
          horizon_piece(x[1], x[2]);
        }
      }
    }
    rasterize(project(f.rim[static_cast<std::size_t>(m)]), project(f.rim[static_cast<std::size_t>(m1)]), true);
  }
}

void VisibilityEngine::fill_outline_gaps() {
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

std::span<const SubPoint> VisibilityEngine::pair_points(std::size_t l, int p, int j) {
  const LobeMesh& lobe = lobes_[l];
  const int sub = opt_.sub;
  const auto per_pair = static_cast<std::size_t>(2 * sub * sub);
  const auto key = static_cast<std::size_t>((p / 2) * lobe.nphi + j);
  std::vector<std::size_t>& offset = pair_offset_[l];
  std::vector<SubPoint>& store = pair_store_[l];
  if (offset.empty()) {
    offset.assign(static_cast<std::size_t>(lobe.ns / 2 * lobe.nphi), kNone);
    store.reserve(offset.size() * per_pair);
  }
  if (offset[key] != kNone) return {store.data() + offset[key], per_pair};

  // Quartic along the star through five vertex rows around the pair, cubic around it through
  // four vertex meridians: a lower order misplaces mu (and with it the horizon) by the
  // surface's curvature within a cell, and the error no longer cancels across the cut. The
  // interpolation is separable: first around the star on each of the five rows, then along it.
  offset[key] = store.size();
  const int np = lobe.nphi;
  const int r0 = std::clamp(p - 1, 0, std::max(lobe.ns - 4, 0));
  const int nr = std::min(5, lobe.ns + 1);
  const std::array<int, 4> jm{(j - 1 + np) % np, j, (j + 1) % np, (j + 2) % np};
  const bool spotted = spot_.radius > 0 && static_cast<int>(l) == spot_.star && !spot_.fraction.empty();
  struct Row {
    Vec3 pos{0, 0, 0}, normal{0, 0, 0};
    double density = 0;
  };
  std::array<Row, 5 * kMaxSub> rows{};
  for (int b = 0; b < sub; ++b) {
    const double v = (b + 0.5) / sub;  // between meridians j (0) and j + 1 (1)
    const std::array<double, 4> lv = cubic_weights(v);
    for (int r = 0; r < nr; ++r) {
      Row& row = rows[static_cast<std::size_t>(r * sub + b)];
      for (std::size_t k = 0; k < 4; ++k) {
        const SurfacePoint& vp = lobe.vertex[vidx(lobe, r0 + r, jm[k])];
        row.density += lv[k] * vp.density;
        row.normal = row.normal + lv[k] * vp.normal;
        row.pos = row.pos + lv[k] * vp.pos;
      }
    }
  }
  for (int a = 0; a < 2 * sub; ++a) {
    const double t = p + (a + 0.5) / sub - r0;  // position in rows from row r0
    std::array<double, 5> lu{};
    for (int r = 0; r < nr; ++r) {
      double w = 1;
      for (int o = 0; o < nr; ++o)
        if (o != r) w *= (t - o) / (r - o);
      lu[static_cast<std::size_t>(r)] = w;
    }
    const auto cell = static_cast<std::size_t>((p + a / sub) * np + j);
    for (int b = 0; b < sub; ++b) {
      SubPoint sp;
      Vec3 n{0, 0, 0};
      for (int r = 0; r < nr; ++r) {
        const Row& row = rows[static_cast<std::size_t>(r * sub + b)];
        const double w = lu[static_cast<std::size_t>(r)];
        sp.density += w * row.density;
        n = n + w * row.normal;
        sp.pos = sp.pos + w * row.pos;
      }
      sp.normal = normalized(n);
      sp.density = std::max(sp.density, 0.0);
      if (spotted) {
        const Vec3 rel = sp.pos - lobe.centre;
        const double r = norm(rel);
        const double angle = std::acos(std::clamp(dot((1.0 / r) * rel, spot_.dir), -1.0, 1.0));
        const double ramp = std::sqrt(2.0) * lobe.cell_size[cell] / r / sub;
        const double inside = std::clamp(0.5 + (spot_.radius - angle) / ramp, 0.0, 1.0);
        sp.spot_excess = inside - spot_.fraction[cell];
      }
      store.push_back(sp);
    }
  }
  return {store.data() + offset[key], per_pair};
}

namespace {

enum class Visibility { hidden, full, partial };

// Sky-plane basis perpendicular to d.
std::array<Vec3, 2> sky_basis(Vec3 d) {
  Vec3 e1 = cross(Vec3{0, 0, 1}, d);
  if (norm(e1) < 1e-9) e1 = {1, 0, 0};
  e1 = normalized(e1);
  return {e1, cross(d, e1)};
}

// A sub-point field interpolated bilinearly at the fractional sub-point (a, b) of row `row` of a
// column pair's sub-points.
Vec3 sub_field(std::span<const SubPoint> pts, Vec3 SubPoint::*field, int sub, int row, double a, double b) {
  const int a0 = static_cast<int>(std::floor(a)), b0 = static_cast<int>(std::floor(b));
  const int a1 = std::min(a0 + 1, sub - 1), b1 = std::min(b0 + 1, sub - 1);
  const double ta = a - a0, tb = b - b0;
  auto at = [&](int x, int y) { return pts[static_cast<std::size_t>((row * sub + x) * sub + y)].*field; };
  return (1 - ta) * ((1 - tb) * at(a0, b0) + tb * at(a0, b1)) + ta * ((1 - tb) * at(a1, b0) + tb * at(a1, b1));
}

// The lit share of the sub-cell of sub-point (a, b): the clearances on the 3 x 3 probe grid
// interpolated (quadratic), the share where the interpolant is < 0.
double lit_share(const std::array<double, 9>& g, int sub, int a, int b) {
  const double last = sub - 1;
  std::array<double, 3> wa{}, dwa{}, wb{}, dwb{};
  quadratic_weights(a, last, wa, dwa);
  quadratic_weights(b, last, wb, dwb);
  double v = 0, va = 0, vb = 0;
  for (std::size_t x = 0; x < 3; ++x)
    for (std::size_t y = 0; y < 3; ++y) {
      v += wa[x] * wb[y] * g[x * 3 + y];
      va += dwa[x] * wb[y] * g[x * 3 + y];
      vb += wa[x] * dwb[y] * g[x * 3 + y];
    }
  return share_outside(-v, 0.5 * std::abs(va), 0.5 * std::abs(vb));
}

// The lit fraction at sub-point (a, b): the yes/no answers on the probe grid interpolated
// bilinearly (OutlineTreatment::cell_ramp).
double lit_fraction(const std::array<double, 9>& g, const std::array<double, 3>& probe, int a, int b) {
  const double mid = probe[1];
  auto locate = [&](double x, std::size_t& i0, double& t) {
    i0 = x <= mid ? 0 : 1;
    const double lo = probe[i0], hi = probe[i0 + 1];
    t = hi > lo ? (x - lo) / (hi - lo) : 0.0;
  };
  std::size_t ia = 0, ib = 0;
  double ta = 0, tb = 0;
  locate(a, ia, ta);
  locate(b, ib, tb);
  return (1 - ta) * ((1 - tb) * g[ia * 3 + ib] + tb * g[ia * 3 + ib + 1]) +
         ta * ((1 - tb) * g[(ia + 1) * 3 + ib] + tb * g[(ia + 1) * 3 + ib + 1]);
}

// Probes at the first, middle and last sub-point in each direction (the middle one between two
// sub-points when sub is even, so that mirror images probe alike).
std::array<double, 3> shadow_probes(int sub) {
  const double last = sub - 1, mid = 0.5 * last;
  return {0.0, mid, last};
}

}  // namespace

struct VisibilityEngine::CellStatus {
  Visibility vis = Visibility::hidden;
  bool edge = false;    // near the front star's outline
  bool shadow = false;  // on the edge of the front star's self-shadow at the neck
  double muc = 0;
};

struct VisibilityEngine::LobeView {
  std::size_t l;
  const LobeMesh& lobe;
  Vec3 d;
  bool is_back, is_front;
  bool outline;  // the front star's outline is built and may hide part of the back star
};

void VisibilityEngine::moments(Vec3 d, std::vector<CellMoments>& out) {
  out.clear();
  const auto [e1, e2] = sky_basis(d);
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
      build_outline(front, e1, e2);
      outline = true;
    }
  }
  for (std::size_t l = 0; l < nl; ++l) {
    const LobeView view{
        l, lobes_[l], d, pair && static_cast<int>(l) != front, pair && static_cast<int>(l) == front, outline};
    // Self-shadow of the front star's neck flank, per vertex, computed when first needed.
    if (view.is_front) vertex_ray_[l].assign(view.lobe.vertex.size(), -1);
    lobe_moments(view, out);
  }
}

bool VisibilityEngine::vertex_blocked(const LobeView& view, std::size_t v) {
  std::vector<signed char>& vray = vertex_ray_[view.l];
  if (vray[v] < 0) vray[v] = self_shadowed(view.lobe, view.lobe.vertex[v], view.d) ? 1 : 0;
  return vray[v] == 1;
}

VisibilityEngine::CellStatus VisibilityEngine::classify_cell(const LobeView& view, int i, int j) {
  const LobeMesh& lobe = view.lobe;
  const std::vector<double>& mu = vmu_[view.l];
  const Vec3 d = view.d;
  const int sub = opt_.sub;
  CellStatus st;
  const auto cz = static_cast<std::size_t>(i * lobe.nphi + j);
  const int j1 = (j + 1) % lobe.nphi;
  const SurfacePoint& cp = lobe.cell[cz];
  st.muc = dot(cp.normal, d);
  const double m00 = mu[vidx(lobe, i, j)], m01 = mu[vidx(lobe, i, j1)], m10 = mu[vidx(lobe, i + 1, j)],
               m11 = mu[vidx(lobe, i + 1, j1)];
  if (std::max({st.muc, m00, m01, m10, m11}) <= 0) return st;
  if (view.is_back && view.outline) {
    const double ex = outline_excess(cp.pos).distance;
    const double reach = lobe.cell_size[cz] * (1 + 1.0 / sub);
    if (ex < -reach) return st;
    st.edge = ex < reach;
  }
  // With cell_ramp only cells whose centre is visible and whose normal leans towards the neck
  // are tested. But the waist is a saddle, not a plane: next to the neck plane, at the
  // waist's top and bottom, the surface can lean slightly away from the neck while the
  // star's own bulge hides it. So otherwise cells leaning away by up to 0.1 (normal's x
  // component) are tested too, and so are the cells that the horizon cuts.
  const bool legacy = opt_.outline == OutlineTreatment::cell_ramp;
  if (view.is_front && (st.muc > 0 || !legacy)) {
    const double t = (cp.pos.x - x_neck_) / (lobe.centre.x - x_neck_);
    const double lean = cp.normal.x * (x_neck_ - lobe.centre.x > 0 ? 1.0 : -1.0);
    const bool faces_neck = legacy ? cp.normal.x * (x_neck_ - lobe.centre.x) > 0 : lean > -0.1;
    // Only the pocket next to the neck can be shadowed by the star's own bulge: over the
    // validity box no ray from t > 0.26 was found blocked (40 sets x 100 phases, 1.07
    // million rays), so the test stops at t = 0.5.
    if (t > 0 && t < 0.5 && faces_neck) {
      const bool centre = self_shadowed(lobe, cp, d);
      int corners = 0;
      for (std::size_t v : {vidx(lobe, i, j), vidx(lobe, i, j1), vidx(lobe, i + 1, j), vidx(lobe, i + 1, j1)})
        corners += vertex_blocked(view, v) ? 1 : 0;
      if (centre && corners == 4) return st;
      st.shadow = centre || corners > 0;
    }
  }
  st.vis =
      std::min({st.muc, m00, m01, m10, m11}) > 0 && !st.edge && !st.shadow ? Visibility::full : Visibility::partial;
  return st;
}

void VisibilityEngine::lobe_moments(const LobeView& view, std::vector<CellMoments>& out) {
  const LobeMesh& lobe = view.lobe;
  const bool spotted_star = spot_.radius > 0 && static_cast<int>(view.l) == spot_.star && !spot_.fraction.empty();
  for (int p = 0; p < lobe.ns; p += 2) {
    for (int j = 0; j < lobe.nphi; j += 2) {
      // The block's four cells: (row, column) = (p, j), (p + 1, j), (p, j + 1), (p + 1, j + 1).
      std::array<std::size_t, 4> cz{};
      std::array<CellStatus, 4> st;
      bool all_full = true, all_hidden = true;
      for (int k = 0; k < 4; ++k) {
        const int i = p + k % 2, jj = j + k / 2;
        cz[static_cast<std::size_t>(k)] = static_cast<std::size_t>(i * lobe.nphi + jj);
        st[static_cast<std::size_t>(k)] = classify_cell(view, i, jj);
        const bool spot_edge = spotted_star && spot_.fraction[cz[static_cast<std::size_t>(k)]] > 0 &&
                               spot_.fraction[cz[static_cast<std::size_t>(k)]] < 1;
        // A block with a cell on the spot's edge is integrated over sub-points as a whole:
        // Gauss weights are not the areas of the cells, so only whole blocks may mix them.
        all_full = all_full && st[static_cast<std::size_t>(k)].vis == Visibility::full && !spot_edge;
        all_hidden = all_hidden && st[static_cast<std::size_t>(k)].vis == Visibility::hidden;
      }
      if (all_hidden) continue;
      if (all_full) {
        // All four Gauss points of the block are visible: the block keeps its Gauss weights.
        for (std::size_t k = 0; k < 4; ++k) {
          CellMoments cm{static_cast<int>(view.l), static_cast<int>(cz[k]), {}, {}};
          add_powers(cm.m, lobe.area[cz[k]], st[k].muc, opt_.half_powers);
          out.push_back(cm);
        }
        continue;
      }
      split_block_moments(view, p, j, cz, st, out);
    }
  }
}

std::array<double, 9> VisibilityEngine::shadow_grid(const LobeView& view, std::span<const SubPoint> pts,
                                                    int row) const {
  // Rays from a 3 x 3 grid of the sub-points. With cell_ramp their yes/no answers (1: lit);
  // otherwise each ray's clearance (the largest excess of the potential over the surface's along
  // it, > 0 when blocked).
  const int sub = opt_.sub;
  const bool clearance = opt_.outline != OutlineTreatment::cell_ramp;
  const std::array<double, 3> probe = shadow_probes(sub);
  auto sub_pos = [&](double a, double b) { return sub_field(pts, &SubPoint::pos, sub, row, a, b); };
  auto sub_normal = [&](double a, double b) { return normalized(sub_field(pts, &SubPoint::normal, sub, row, a, b)); };
  std::array<double, 9> lit{};
  for (std::size_t a = 0; a < 3; ++a)
    for (std::size_t b = 0; b < 3; ++b)
      lit[a * 3 + b] =
          clearance ? ray_clearance(view.lobe, sub_pos(probe[a], probe[b]), sub_normal(probe[a], probe[b]), view.d)
                    : (ray_blocked(view.lobe, sub_pos(probe[a], probe[b]), view.d) ? 0.0 : 1.0);
  return lit;
}

double VisibilityEngine::edge_cover(std::span<const SubPoint> pts, std::size_t k, double ramp) const {
  // Where the outline is the neck rim, the other star's surface ends at it rather than passing
  // behind it: there a sub-cell lies wholly on its own side and the point test is exact.
  const Excess ex = outline_excess(pts[k].pos);
  if (ex.rim) return ex.distance > 0 ? 1.0 : 0.0;
  if (opt_.outline == OutlineTreatment::cell_ramp) return std::clamp(0.5 + ex.distance / ramp, 0.0, 1.0);
  return std::abs(ex.distance) > 4 * ramp ? (ex.distance > 0 ? 1.0 : 0.0)
                                          : projected_cover(ex, sub_cell_edges(pts, k, opt_.sub));
}

void VisibilityEngine::split_block_moments(const LobeView& view, int p, int j, const std::array<std::size_t, 4>& cz,
                                           const std::array<CellStatus, 4>& st, std::vector<CellMoments>& out) {
  // A block cut by the horizon, the eclipse outline or the neck's self-shadow is integrated
  // over sub-points (see pair_points), whose weights are scaled to the block's Gauss area,
  // so the smooth part keeps the accuracy of the whole blocks.
  const LobeMesh& lobe = view.lobe;
  const int sub = opt_.sub;
  const auto per_row = static_cast<std::size_t>(sub * sub);
  const bool clearance = opt_.outline != OutlineTreatment::cell_ramp;
  const std::array<double, 3> probe = shadow_probes(sub);
  double reach = 0, area = 0, wsum = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    reach = std::max(reach, lobe.cell_size[cz[k]]);
    area += lobe.area[cz[k]];
  }
  const double ramp = reach * std::sqrt(2.0) / sub;
  std::array<CellMoments, 4> cm;
  std::array<bool, 4> any{};
  for (std::size_t k = 0; k < 4; ++k) cm[k] = CellMoments{static_cast<int>(view.l), static_cast<int>(cz[k]), {}};
  for (int col = 0; col < 2; ++col) {
    const std::span<const SubPoint> pts = pair_points(view.l, p, j + col);
    // Cells on the edge of the neck's self-shadow: a sub-point counts with its lit share (the
    // clearances interpolated) or, with cell_ramp, the lit fraction interpolated bilinearly.
    std::array<std::array<double, 9>, 2> lit{};
    for (int row = 0; row < 2; ++row) {
      if (st[static_cast<std::size_t>(row + 2 * col)].shadow)
        lit[static_cast<std::size_t>(row)] = shadow_grid(view, pts, row);
    }
    for (std::size_t k = 0; k < pts.size(); ++k) {
      const SubPoint& sp = pts[k];
      wsum += sp.density;
      const std::size_t cell = k / per_row + 2 * static_cast<std::size_t>(col);
      const CellStatus& rs = st[cell];
      if (rs.vis == Visibility::hidden) continue;
      const double m = dot(sp.normal, view.d);
      if (m <= 0) continue;
      double shade = 1;
      if (rs.shadow) {
        const int a = static_cast<int>(k % per_row) / sub, b = static_cast<int>(k % per_row) % sub;
        const auto& g = lit[k / per_row];
        shade = clearance ? lit_share(g, sub, a, b) : lit_fraction(g, probe, a, b);
        if (shade <= 0) continue;
      }
      double cover = 1;
      if (rs.edge) {
        cover = edge_cover(pts, k, ramp);
        if (cover <= 0) continue;
      }
      add_powers(cm[cell].m, sp.density * cover * shade, m, opt_.half_powers);
      if (sp.spot_excess != 0) {
        add_powers(cm[cell].ms, sp.density * cover * shade * sp.spot_excess, m, opt_.half_powers);
      }
      any[cell] = true;
    }
  }
  if (wsum <= 0) return;
  const double scale = area / wsum;
  for (std::size_t k = 0; k < 4; ++k) {
    if (!any[k]) continue;
    for (double& x : cm[k].m) x *= scale;
    for (double& x : cm[k].ms) x *= scale;
    out.push_back(cm[k]);
  }
}

}  // namespace cbfit::synth
