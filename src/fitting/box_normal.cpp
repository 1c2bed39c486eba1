#include "fitting/box_normal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "fitting/convergence.h"
#include "fitting/third_light_steps.h"
#include "likelihood/likelihood.h"
#include "sampler/random_draws.h"
#include "util/gauss_legendre.h"

namespace cbfit {
namespace detail {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// A coordinate whose outside mass is below this (relative to the mass kept) is left out.
constexpr double kNegligibleOutside = 1e-10;
// The relative accuracy of the one-dimensional integral of two coordinates.
constexpr double kIntegralTolerance = 1e-13;
// The lattice rules for three coordinates or more: Korobov lattices of a prime number of points N,
// z = (1, a, a^2, ...) mod N, each generator a the one of least P2 criterion for its dimension
// (searched once, over every a below N / 2; more dimensions take the last one's).
struct LatticeChoice {
  std::size_t points, generator;
};
constexpr std::array<LatticeChoice, 3> kLattices{{{251, 55}, {251, 31}, {251, 97}}};  // 2, 3, 4+ dimensions
constexpr std::size_t kTabulatedDimensions = 8;

double log_density(double x) noexcept { return -0.5 * x * x - 0.5 * std::log(2.0 * std::numbers::pi); }
double lower_tail(double x) noexcept { return 0.5 * std::erfc(-x / std::numbers::sqrt2); }
double upper_tail(double x) noexcept { return 0.5 * std::erfc(x / std::numbers::sqrt2); }
double log_mass(double a, double b) noexcept { return a < b ? log_normal_mass(a, b) : -kInf; }

// x >= 0 with ln Q(x) = target, by Newton's steps from `start` (ln Q is concave: after the first
// step they approach from above).
double upper_tail_quantile_of_log(double target, double start) noexcept {
  double x = start;
  for (int i = 0; i < 60; ++i) {
    const double log_q = log_mass(x, kInf);
    const double slope = -std::exp(log_density(x) - log_q);
    const double step = (log_q - target) / slope;
    x -= step;
    if (std::abs(step) <= 1e-15 * std::abs(x)) break;
  }
  return x;
}

// The x in [a, b] with Phi(x) - Phi(a) = w (Phi(b) - Phi(a)), resolved in either tail.
double truncated_quantile(double a, double b, double w) noexcept {
  if (b <= 0.0) return -truncated_quantile(-b, -a, 1.0 - w);
  double x = 0.0;
  if (a >= 0.0) {
    const double qa = upper_tail(a), qb = upper_tail(b);
    if (qa > 1e-290) {
      x = -normal_quantile(qa - w * (qa - qb));
    } else {
      const double log_qa = log_mass(a, kInf), log_qb = log_mass(b, kInf);
      const double target = log_qa + std::log1p(w * std::expm1(log_qb - log_qa));
      x = upper_tail_quantile_of_log(target, a);
    }
  } else {
    const double pa = lower_tail(a), pb = lower_tail(b);
    const double p = pa + w * (pb - pa);
    if (p <= 0.5) {
      x = normal_quantile(p);
    } else {
      const double qa = upper_tail(a), qb = upper_tail(b);
      x = -normal_quantile(qb + (1.0 - w) * (qa - qb));
    }
  }
  return std::clamp(x, a, b);
}

// truncated_quantile(a, b, w), with ln(Phi(b) - Phi(a)) into `log_m`, from the same tails.
double quantile_and_mass(double a, double b, double w, double& log_m) noexcept {
  if (b <= 0.0) return -quantile_and_mass(-b, -a, 1.0 - w, log_m);
  if (!(a < b)) {
    log_m = -kInf;
    return a;
  }
  double x = 0.0;
  if (a >= 0.0) {
    const double qa = upper_tail(a), qb = upper_tail(b);
    if (!(qa > 1e-290)) {
      log_m = log_mass(a, b);
      return truncated_quantile(a, b, w);
    }
    log_m = std::log(qa) + std::log1p(-qb / qa);
    x = -normal_quantile(qa - w * (qa - qb));
  } else {
    const double pa = lower_tail(a), qb = upper_tail(b);
    const double mass = 1.0 - (pa + qb);
    log_m = std::log1p(-(pa + qb));
    const double p = pa + w * mass;
    x = p <= 0.5 ? normal_quantile(p) : -normal_quantile(qb + (1.0 - w) * mass);
  }
  return std::clamp(x, a, b);
}

// The box over some coordinates of a normal, centred on its mean, the coordinates reordered by
// their expected masses (Genz and Bretz) and the covariance's Cholesky factor in that order.
struct OrderedFactor {
  std::size_t n = 0;
  std::vector<std::size_t> order;  // order[i]: the coordinate of the normal in place i
  std::vector<double> low, high;   // centred limits, in that order
  std::vector<double> lower;       // L, n x n, row-major
};

OrderedFactor ordered_factor(const BoxNormal& normal, std::span<const Range> box, std::span<const std::size_t> coords) {
  OrderedFactor f;
  const std::size_t n = coords.size();
  f.n = n;
  f.order.assign(coords.begin(), coords.end());
  std::vector<double> sigma(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    f.low.push_back(box[coords[i]].low - normal.mean[coords[i]]);
    f.high.push_back(box[coords[i]].high - normal.mean[coords[i]]);
    for (std::size_t j = 0; j < n; ++j) sigma[i * n + j] = normal.covariance[coords[i] * normal.dim + coords[j]];
  }
  f.lower.assign(n * n, 0.0);
  std::vector<double> expected(n, 0.0);  // the truncated means of the places done
  std::vector<double>& c = f.lower;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t best = i;
    double best_mass = kInf;
    for (std::size_t j = i; j < n; ++j) {
      double var = sigma[j * n + j], shift = 0.0;
      for (std::size_t k = 0; k < i; ++k) {
        var -= c[j * n + k] * c[j * n + k];
        shift += c[j * n + k] * expected[k];
      }
      const double sd = std::sqrt(std::max(var, std::numeric_limits<double>::min()));
      const double mass = log_mass((f.low[j] - shift) / sd, (f.high[j] - shift) / sd);
      if (mass < best_mass) {
        best = j;
        best_mass = mass;
      }
    }
    if (best != i) {
      std::swap(f.order[i], f.order[best]);
      std::swap(f.low[i], f.low[best]);
      std::swap(f.high[i], f.high[best]);
      for (std::size_t k = 0; k < n; ++k) std::swap(sigma[i * n + k], sigma[best * n + k]);
      for (std::size_t k = 0; k < n; ++k) std::swap(sigma[k * n + i], sigma[k * n + best]);
      for (std::size_t k = 0; k < i; ++k) std::swap(c[i * n + k], c[best * n + k]);
    }
    double var = sigma[i * n + i], shift = 0.0;
    for (std::size_t k = 0; k < i; ++k) {
      var -= c[i * n + k] * c[i * n + k];
      shift += c[i * n + k] * expected[k];
    }
    const double cii = std::sqrt(std::max(var, std::numeric_limits<double>::min()));
    c[i * n + i] = cii;
    for (std::size_t j = i + 1; j < n; ++j) {
      double v = sigma[j * n + i];
      for (std::size_t k = 0; k < i; ++k) v -= c[j * n + k] * c[i * n + k];
      c[j * n + i] = v / cii;
    }
    const double lo = (f.low[i] - shift) / cii, hi = (f.high[i] - shift) / cii;
    const double mass = log_mass(lo, hi);
    const double mean = std::exp(log_density(lo) - mass) - std::exp(log_density(hi) - mass);
    expected[i] = std::clamp(std::isfinite(mean) ? mean : 0.5 * (lo + hi), lo, hi);
  }
  return f;
}

// The standardised limits of place i given the values y of the places before it.
std::pair<double, double> conditional_limits(const OrderedFactor& f, std::size_t i, const double* y) noexcept {
  double shift = 0.0;
  for (std::size_t k = 0; k < i; ++k) shift += f.lower[i * f.n + k] * y[k];
  const double cii = f.lower[i * f.n + i];
  return {(f.low[i] - shift) / cii, (f.high[i] - shift) / cii};
}

// ln of the product of the conditional masses of places 1..n-1 at the point w of [0, 1)^(n-1).
double log_integrand(const OrderedFactor& f, const double* w, double* y) noexcept {
  double total = 0.0;
  const auto [lo0, hi0] = conditional_limits(f, 0, y);
  y[0] = truncated_quantile(lo0, hi0, w[0]);
  for (std::size_t i = 1; i < f.n; ++i) {
    const auto [lo, hi] = conditional_limits(f, i, y);
    double mass = 0.0;
    if (i + 1 < f.n)
      y[i] = quantile_and_mass(lo, hi, w[i], mass);
    else
      mass = log_mass(lo, hi);
    total += mass;
  }
  return total;
}

// A lattice's points folded by t - sin(2 pi t) / (2 pi), which makes the integrand periodic, and
// the log of that map's derivative at each: `points` rows of `dims` values.
struct Lattice {
  std::size_t points = 0, dims = 0;
  std::vector<double> w;
  std::vector<double> log_jacobian;
};

Lattice make_lattice(std::size_t dims) {
  const LatticeChoice choice = kLattices[std::min(dims, kLattices.size() + 1) - 2];
  Lattice out;
  out.points = choice.points;
  out.dims = dims;
  std::vector<std::size_t> z(dims, 1);
  for (std::size_t j = 1; j < dims; ++j) z[j] = z[j - 1] * choice.generator % choice.points;
  out.w.resize(choice.points * dims);
  out.log_jacobian.assign(choice.points, 0.0);
  for (std::size_t k = 0; k < choice.points; ++k)
    for (std::size_t j = 0; j < dims; ++j) {
      const double t = static_cast<double>(k * z[j] % choice.points) / static_cast<double>(choice.points);
      const double angle = 2.0 * std::numbers::pi * t;
      out.w[k * dims + j] = t - std::sin(angle) / (2.0 * std::numbers::pi);
      out.log_jacobian[k] += std::log(1.0 - std::cos(angle));
    }
  return out;
}

// The lattices of 2 to kTabulatedDimensions dimensions, made once.
const Lattice& lattice(std::size_t dims) {
  static const std::array<Lattice, kTabulatedDimensions - 1> made = [] {
    std::array<Lattice, kTabulatedDimensions - 1> all;
    for (std::size_t d = 2; d <= kTabulatedDimensions; ++d) all[d - 2] = make_lattice(d);
    return all;
  }();
  return made[dims - 2];
}

// The 10-point Gauss-Legendre rule on [-1, 1].
const GaussLegendreRule& ten_point_rule() {
  static const GaussLegendreRule rule = gauss_legendre(10);
  return rule;
}

// The integral of exp(g(u) - scale) over [a, b] by the rule.
template <class G>
double rule_on(const G& g, double a, double b, double scale) {
  const GaussLegendreRule& rule = ten_point_rule();
  const double half = 0.5 * (b - a), mid = 0.5 * (a + b);
  double sum = 0.0;
  for (std::size_t i = 0; i < rule.nodes.size(); ++i)
    sum += rule.weights[i] * std::exp(g(mid + half * rule.nodes[i]) - scale);
  return half * sum;
}

// The integral of exp(g(u) - scale) over [lo, hi], globally adaptive: the piece of the largest error
// estimate (the rule on it against the rule on its halves) is halved until the estimates sum to
// below `tolerance` times the value, or kMaxPieces pieces.
constexpr std::size_t kMaxPieces = 96;
template <class G>
double adaptive(const G& g, double lo, double hi, double scale, double tolerance) {
  struct Piece {
    double a, b, value, error;
  };
  const auto piece = [&](double a, double b) {
    const double mid = 0.5 * (a + b);
    const double whole = rule_on(g, a, b, scale), halves = rule_on(g, a, mid, scale) + rule_on(g, mid, b, scale);
    return Piece{a, b, halves, std::abs(halves - whole)};
  };
  std::vector<Piece> pieces;
  constexpr int first = 8;
  for (int p = 0; p < first; ++p)
    pieces.push_back(piece(lo + (hi - lo) * p / first, lo + (hi - lo) * (p + 1.0) / first));
  for (;;) {
    double value = 0.0, error = 0.0;
    std::size_t worst = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      value += pieces[i].value;
      error += pieces[i].error;
      if (pieces[i].error > pieces[worst].error) worst = i;
    }
    if (error <= tolerance * value || pieces.size() >= kMaxPieces) return value;
    const Piece split = pieces[worst];
    const double mid = 0.5 * (split.a + split.b);
    pieces[worst] = piece(split.a, mid);
    pieces.push_back(piece(mid, split.b));
  }
}

// ln of the mass of the box over two coordinates or more.
double log_ordered_mass(const OrderedFactor& f) {
  const auto [lo0, hi0] = conditional_limits(f, 0, nullptr);
  std::vector<double> y(f.n);
  if (f.n == 2) {
    // The first place's value y itself as the variable: exp(h(y)), h(y) = ln phi(y) + ln(the second
    // place's conditional mass), is log-concave, so its peak is found by golden sections, and the
    // integral is taken where h lies within 60 of it (wherever the mass sits, even far in a tail).
    const auto h = [&](double v) {
      y[0] = v;
      const auto [lo, hi] = conditional_limits(f, 1, y.data());
      return log_density(v) + log_mass(lo, hi);
    };
    constexpr double golden = 0.6180339887498949;
    double a = lo0, b = hi0;
    double c = b - golden * (b - a), d = a + golden * (b - a);
    double hc = h(c), hd = h(d);
    for (int it = 0; it < 200 && b - a > 1e-9 * (1.0 + std::abs(a)); ++it) {
      if (hc < hd) {
        a = c;
        c = d;
        hc = hd;
        d = a + golden * (b - a);
        hd = h(d);
      } else {
        b = d;
        d = c;
        hd = hc;
        c = b - golden * (b - a);
        hc = h(c);
      }
    }
    const double peak = 0.5 * (a + b), scale = h(peak);
    if (!std::isfinite(scale)) return -kInf;
    // The ends of {h >= scale - 60}, by bisection on either side of the peak.
    const auto end_towards = [&](double limit) {
      if (h(limit) >= scale - 60.0) return limit;
      double inside = peak, outside = limit;
      for (int it = 0; it < 200 && std::abs(outside - inside) > 1e-9 * (1.0 + std::abs(inside)); ++it) {
        const double mid = 0.5 * (inside + outside);
        (h(mid) >= scale - 60.0 ? inside : outside) = mid;
      }
      return outside;
    };
    const double left = end_towards(lo0), right = end_towards(hi0);
    if (!(right > left)) return scale + std::log(std::max(right - left, 0.0));
    return scale + std::log(adaptive(h, left, right, scale, kIntegralTolerance));
  }
  // The lattice in n - 1 dimensions.
  const std::size_t dims = f.n - 1;
  const Lattice more = dims > kTabulatedDimensions ? make_lattice(dims) : Lattice{};
  const Lattice& rule = dims > kTabulatedDimensions ? more : lattice(dims);
  std::vector<double> values(rule.points, -kInf);
  double scale = -kInf;
  for (std::size_t k = 0; k < rule.points; ++k) {
    if (!std::isfinite(rule.log_jacobian[k])) continue;  // the point at 0, of weight 0
    values[k] = log_integrand(f, &rule.w[k * dims], y.data()) + rule.log_jacobian[k];
    scale = std::max(scale, values[k]);
  }
  if (!std::isfinite(scale)) return -kInf;
  double sum = 0.0;
  for (const double v : values) sum += std::exp(v - scale);
  return log_mass(lo0, hi0) + scale + std::log(sum / static_cast<double>(rule.points));
}

}  // namespace
}  // namespace detail

std::optional<BoxNormal> make_box_normal(std::span<const double> precision, std::span<const double> linear) {
  const std::size_t n = linear.size();
  BoxNormal out;
  out.dim = n;
  out.precision.assign(precision.begin(), precision.end());
  std::vector<double> l(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      double v = precision[i * n + j];
      for (std::size_t k = 0; k < j; ++k) v -= l[i * n + k] * l[j * n + k];
      if (i == j) {
        if (!(v > 0.0)) return std::nullopt;
        l[i * n + i] = std::sqrt(v);
        out.log_det_precision += 2.0 * std::log(l[i * n + i]);
      } else {
        l[i * n + j] = v / l[j * n + j];
      }
    }
  // A^-1 column by column, and the mean A^-1 h.
  const auto solve = [&](std::vector<double> x) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < i; ++k) x[i] -= l[i * n + k] * x[k];
      x[i] /= l[i * n + i];
    }
    for (std::size_t i = n; i-- > 0;) {
      for (std::size_t k = i + 1; k < n; ++k) x[i] -= l[k * n + i] * x[k];
      x[i] /= l[i * n + i];
    }
    return x;
  };
  out.mean = solve(std::vector<double>(linear.begin(), linear.end()));
  out.covariance.assign(n * n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    std::vector<double> unit(n, 0.0);
    unit[j] = 1.0;
    const std::vector<double> column = solve(std::move(unit));
    for (std::size_t i = 0; i < n; ++i) out.covariance[i * n + j] = column[i];
  }
  return out;
}

double log_box_mass(const BoxNormal& normal, std::span<const Range> box) {
  const std::size_t n = normal.dim;
  if (n == 0) return 0.0;
  std::vector<std::size_t> kept;
  std::vector<double> outside(n), log_outside(n);
  double bound = 0.0;  // the least of the coordinates' own masses, which the box's cannot exceed
  for (std::size_t i = 0; i < n; ++i) {
    const double sd = std::sqrt(normal.covariance[i * n + i]);
    const double lo = (box[i].low - normal.mean[i]) / sd, hi = (box[i].high - normal.mean[i]) / sd;
    bound = std::min(bound, detail::log_mass(lo, hi));
    outside[i] = detail::lower_tail(lo) + detail::upper_tail(hi);
    const double below = detail::log_mass(-detail::kInf, lo), above = detail::log_mass(hi, detail::kInf);
    const double top = std::max(below, above);
    log_outside[i] = std::isfinite(top) ? top + std::log1p(std::exp(std::min(below, above) - top)) : top;
  }
  const auto mass_over = [&](std::span<const std::size_t> coords) {
    if (coords.size() == 1) {
      const std::size_t i = coords[0];
      const double sd = std::sqrt(normal.covariance[i * n + i]);
      return detail::log_mass((box[i].low - normal.mean[i]) / sd, (box[i].high - normal.mean[i]) / sd);
    }
    return detail::log_ordered_mass(detail::ordered_factor(normal, box, coords));
  };
  // The coordinates left out change the mass by at most their outside masses: those above
  // kNegligibleOutside / n times the mass kept are taken in, until none is (the mass kept only
  // falls as coordinates come in).
  double value = 0.0;  // ln of the mass over `kept`
  for (;;) {
    const double limit = std::log(detail::kNegligibleOutside / static_cast<double>(n)) + value;
    bool added = false;
    for (std::size_t i = 0; i < n; ++i)
      if (log_outside[i] >= limit && std::find(kept.begin(), kept.end(), i) == kept.end()) {
        kept.push_back(i);
        added = true;
      }
    if (!added) break;
    std::sort(kept.begin(), kept.end());
    value = mass_over(kept);
  }
  if (kept.empty()) {
    double dropped = 0.0;
    for (const double o : outside) dropped += o;
    return std::log1p(-dropped);
  }
  return std::min(value, bound);
}

BoxDrawKind draw_in_box(const BoxNormal& normal, std::span<const Range> box, std::mt19937_64& rng,
                        std::span<double> out) {
  const std::size_t n = normal.dim;
  if (n == 1) {
    out[0] = truncated_normal(normal.mean[0], std::sqrt(normal.covariance[0]), box[0].low, box[0].high, rng);
    return BoxDrawKind::single;
  }
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  const detail::OrderedFactor f = detail::ordered_factor(normal, box, all);
  std::vector<double> y(n);
  const auto place = [&] {
    for (std::size_t i = 0; i < n; ++i) {
      double x = 0.0;
      for (std::size_t k = 0; k <= i; ++k) x += f.lower[i * n + k] * y[k];
      const std::size_t at = f.order[i];
      out[at] = std::clamp(normal.mean[at] + x, box[at].low, box[at].high);
    }
  };
  // Each place from its conditional truncated normal given the places before it; the product of
  // the conditional masses after the first is the ratio of the target to this proposal, up to a
  // constant, and at most 1: accepted with it, the draw is exact.
  for (std::size_t attempt = 0; attempt < kBoxRejectionTries; ++attempt) {
    double log_weight = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto [lo, hi] = detail::conditional_limits(f, i, y.data());
      if (i > 0) log_weight += detail::log_mass(lo, hi);
      y[i] = truncated_normal(0.0, 1.0, lo, hi, rng);
    }
    const bool accepted = uniform01(rng) < std::exp(log_weight);
    place();
    if (accepted) return BoxDrawKind::accepted;
  }
  // Rarely: coordinate Gibbs sweeps, each an exact truncated conditional, from the last proposal.
  for (std::size_t sweep = 0; sweep < kBoxGibbsSweeps; ++sweep)
    for (std::size_t j = 0; j < n; ++j) {
      const double a_jj = normal.precision[j * n + j];
      double shift = 0.0;
      for (std::size_t k = 0; k < n; ++k)
        if (k != j) shift += normal.precision[j * n + k] * (out[k] - normal.mean[k]);
      out[j] = truncated_normal(normal.mean[j] - shift / a_jj, 1.0 / std::sqrt(a_jj), box[j].low, box[j].high, rng);
    }
  return BoxDrawKind::gibbs;
}

}  // namespace cbfit
