#include "fitting/box_normal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "util/gauss_legendre.h"

namespace cbfit {
namespace {

// Nodes and weights of the rule on `panels` equal pieces of [low, high]; `graded`: the first and
// the last cut further into pieces halving towards the ends (where a mass far beyond the range
// falls off).
void panel_rule(double low, double high, int panels, std::vector<double>& x, std::vector<double>& w,
                bool graded = false) {
  static const GaussLegendreRule rule = gauss_legendre(20);
  x.clear();
  w.clear();
  const double width = (high - low) / panels;
  const int halvings = graded ? 30 : 0;
  std::vector<double> edges{low};
  for (int k = halvings; k >= 1; --k) edges.push_back(low + width * std::ldexp(1.0, -k));
  for (int p = 1; p < panels; ++p) edges.push_back(low + width * p);
  for (int k = 1; k <= halvings; ++k) edges.push_back(high - width * std::ldexp(1.0, -k));
  edges.push_back(high);
  for (std::size_t e = 0; e + 1 < edges.size(); ++e) {
    const double a = edges[e], b = edges[e + 1];
    for (std::size_t i = 0; i < rule.nodes.size(); ++i) {
      x.push_back(a + (b - a) * 0.5 * (rule.nodes[i] + 1.0));
      w.push_back(0.5 * (b - a) * rule.weights[i]);
    }
  }
}

// Calls visit(x, weight, log density less its normaliser) at every node of a product rule of
// `panels` pieces per coordinate over the box.
template <class Visit>
void for_each_node(const BoxNormal& normal, std::span<const Range> box, int panels, const Visit& visit) {
  const std::size_t n = normal.dim;
  std::vector<std::vector<double>> xs(n), ws(n);
  for (std::size_t i = 0; i < n; ++i) panel_rule(box[i].low, box[i].high, panels, xs[i], ws[i], n == 2);
  std::vector<std::size_t> at(n, 0);
  std::vector<double> x(n), d(n);
  for (;;) {
    double q = 0.0, weight = 1.0;
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = xs[i][at[i]];
      d[i] = x[i] - normal.mean[i];
      weight *= ws[i][at[i]];
    }
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) q += d[i] * normal.precision[i * n + j] * d[j];
    visit(x, weight, -0.5 * q);
    std::size_t i = 0;
    while (i < n && ++at[i] == xs[i].size()) at[i++] = 0;
    if (i == n) break;
  }
}

// ln of the integral of the normal's density over the box by the product rule, the density
// scaled by its largest value at the nodes.
double brute_force_log_mass(const BoxNormal& normal, std::span<const Range> box, int panels) {
  double top = -std::numeric_limits<double>::infinity();
  for_each_node(normal, box, panels, [&](const std::vector<double>&, double, double v) { top = std::max(top, v); });
  double sum = 0.0;
  for_each_node(normal, box, panels,
                [&](const std::vector<double>&, double w, double v) { sum += w * std::exp(v - top); });
  return top + std::log(sum) + 0.5 * normal.log_det_precision -
         0.5 * static_cast<double>(normal.dim) * std::log(2.0 * std::numbers::pi);
}

// A normal of the given sds and correlations (row-major, ones on the diagonal) about `mean`.
BoxNormal normal_of(std::vector<double> mean, std::vector<double> sd, std::vector<double> correlation) {
  const std::size_t n = mean.size();
  // The precision: the inverse of the covariance, by make_box_normal on the covariance itself.
  std::vector<double> covariance(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) covariance[i * n + j] = sd[i] * sd[j] * correlation[i * n + j];
  const std::optional<BoxNormal> inverse = make_box_normal(covariance, std::vector<double>(n, 0.0));
  std::vector<double> linear(n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) linear[i] += inverse->covariance[i * n + j] * mean[j];
  return *make_box_normal(inverse->covariance, linear);
}

struct MassCase {
  std::string name;
  std::vector<double> mean, sd, correlation;
  std::vector<Range> box;
};

// The mass against a fine product rule: two coordinates to a relative 1e-11, three to 2e-7.
TEST(BoxNormal, TheMassMatchesANumericalIntegralInsideCutFarOutsideAndCorrelated) {
  const std::vector<MassCase> cases{
      {"2 inside", {0.3, 0.2}, {0.01, 0.02}, {1, 0.4, 0.4, 1}, {{0, 0.6}, {0, 0.6}}},
      {"2 cut", {0.005, 0.01}, {0.01, 0.02}, {1, -0.6, -0.6, 1}, {{0, 0.6}, {0, 0.6}}},
      {"2 cut near a corner", {0.59, 0.002}, {0.01, 0.004}, {1, 0.5, 0.5, 1}, {{0, 0.6}, {0, 0.6}}},
      {"2 far outside", {-0.1, 0.3}, {0.01, 0.02}, {1, 0.3, 0.3, 1}, {{0, 0.6}, {0, 0.6}}},
      {"2 both far outside", {-0.1, 0.75}, {0.01, 0.02}, {1, 0.3, 0.3, 1}, {{0, 0.6}, {0, 0.6}}},
      // The mass at an edge away from the corner nearest the mean, far in the tail of either.
      {"2 both far beyond one corner", {0.714, 0.684}, {0.0017, 0.0013}, {1, 0.5, 0.5, 1}, {{0, 0.6}, {0, 0.6}}},
      {"2 both far beyond, correlated", {0.714, 0.684}, {0.0017, 0.0013}, {1, 0.9, 0.9, 1}, {{0, 0.6}, {0, 0.6}}},
      {"2 strongly correlated", {0.004, 0.006}, {0.01, 0.01}, {1, 0.98, 0.98, 1}, {{0, 0.6}, {0, 0.6}}},
      {"2 anticorrelated, cut", {0.003, 0.001}, {0.01, 0.01}, {1, -0.95, -0.95, 1}, {{0, 0.6}, {0, 0.6}}},
      {"3 inside",
       {0.3, 0.2, 0.4},
       {0.01, 0.02, 0.01},
       {1, 0.4, 0.2, 0.4, 1, 0.3, 0.2, 0.3, 1},
       {{0, 0.6}, {0, 0.6}, {0, 0.6}}},
      {"3 cut",
       {0.004, 0.01, 0.005},
       {0.01, 0.02, 0.01},
       {1, 0.5, 0.3, 0.5, 1, 0.4, 0.3, 0.4, 1},
       {{0, 0.1}, {0, 0.1}, {0, 0.1}}},
      {"3 far outside",
       {-0.05, 0.01, 0.02},
       {0.01, 0.02, 0.01},
       {1, 0.5, -0.3, 0.5, 1, 0.4, -0.3, 0.4, 1},
       {{0, 0.1}, {0, 0.1}, {0, 0.1}}},
      {"3 strongly correlated",
       {0.003, 0.002, 0.004},
       {0.01, 0.01, 0.01},
       {1, 0.95, 0.9, 0.95, 1, 0.93, 0.9, 0.93, 1},
       {{0, 0.1}, {0, 0.1}, {0, 0.1}}},
  };
  for (const MassCase& c : cases) {
    const BoxNormal normal = normal_of(c.mean, c.sd, c.correlation);
    const double want = brute_force_log_mass(normal, c.box, c.mean.size() == 2 ? 60 : 10);
    const double got = log_box_mass(normal, c.box);
    // Two coordinates: to the product rule's own accuracy.
    const double tolerance = (c.mean.size() == 2 ? 1e-11 : 2e-7) * std::max(1.0, std::abs(want));
    EXPECT_NEAR(got, want, tolerance) << c.name << ": mass " << std::exp(want);
  }
}

// Equicorrelated coordinates (correlation rho >= 0) have a one-dimensional mass: with a shared
// standard normal z, X_i = mean_i + sd_i (sqrt(rho) z + sqrt(1 - rho) e_i).
double equicorrelated_log_mass(const MassCase& c, double rho) {
  std::vector<double> x, w;
  panel_rule(-12.0, 12.0, 400, x, w);
  double sum = 0.0;
  for (std::size_t k = 0; k < x.size(); ++k) {
    double product = std::exp(-0.5 * x[k] * x[k]) / std::sqrt(2.0 * std::numbers::pi);
    for (std::size_t i = 0; i < c.mean.size(); ++i) {
      const double s = std::sqrt(1.0 - rho);
      const double lo = ((c.box[i].low - c.mean[i]) / c.sd[i] - std::sqrt(rho) * x[k]) / s;
      const double hi = ((c.box[i].high - c.mean[i]) / c.sd[i] - std::sqrt(rho) * x[k]) / s;
      product *= 0.5 * (std::erfc(-hi / std::numbers::sqrt2) - std::erfc(-lo / std::numbers::sqrt2));
    }
    sum += w[k] * product;
  }
  return std::log(sum);
}

TEST(BoxNormal, TheLatticeRuleHoldsTwoInTenMillionAtFourCoordinatesAndOneInAHundredThousandAtFive) {
  for (const std::size_t n : {3, 4, 5})
    for (const double rho : {0.3, 0.7, 0.9})
      for (const double shift : {0.0, 0.5, 1.5}) {
        MassCase c;
        for (std::size_t i = 0; i < n; ++i) {
          // Every coordinate's box end within a few sd of its mean, one of them beyond it.
          c.mean.push_back(0.01 * static_cast<double>(i + 1) - (i == 0 ? shift * 0.01 : 0.0));
          c.sd.push_back(0.01);
          c.box.push_back({0.0, 0.6});
        }
        c.correlation.assign(n * n, rho);
        for (std::size_t i = 0; i < n; ++i) c.correlation[i * n + i] = 1.0;
        const double want = equicorrelated_log_mass(c, rho);
        const double got = log_box_mass(normal_of(c.mean, c.sd, c.correlation), c.box);
        EXPECT_NEAR(got, want, n < 5 ? 2e-7 : 1e-5) << n << " coordinates, rho " << rho << ", shift " << shift;
      }
}

// The draws' mean and covariance against the truncated normal's own (from the product rule).
TEST(BoxNormal, DrawsHaveTheTruncatedNormalsMeanAndCovariance) {
  const std::vector<MassCase> cases{
      {"1 cut", {0.005}, {0.01}, {1}, {{0, 0.6}}},
      {"2 cut, correlated", {0.004, 0.01}, {0.01, 0.02}, {1, 0.8, 0.8, 1}, {{0, 0.6}, {0, 0.6}}},
      {"2 far outside", {-0.05, 0.01}, {0.01, 0.02}, {1, -0.7, -0.7, 1}, {{0, 0.6}, {0, 0.6}}},
      {"3 cut",
       {0.004, 0.01, 0.005},
       {0.01, 0.02, 0.01},
       {1, 0.5, 0.3, 0.5, 1, 0.4, 0.3, 0.4, 1},
       {{0, 0.1}, {0, 0.1}, {0, 0.1}}},
  };
  for (const MassCase& c : cases) {
    const BoxNormal normal = normal_of(c.mean, c.sd, c.correlation);
    const std::size_t n = normal.dim;
    // The moments by the product rule, over the part of the box that holds the mass.
    std::vector<Range> held(c.box);
    for (Range& r : held) r.high = std::min(r.high, 0.2);
    std::vector<double> m1(n, 0.0), m2(n * n, 0.0);
    double total = 0.0;
    for_each_node(normal, held, 20, [&](const std::vector<double>& x, double w, double v) {
      const double p = w * std::exp(v);
      total += p;
      for (std::size_t i = 0; i < n; ++i) {
        m1[i] += p * x[i];
        for (std::size_t j = 0; j < n; ++j) m2[i * n + j] += p * x[i] * x[j];
      }
    });
    for (double& v : m1) v /= total;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) m2[i * n + j] = m2[i * n + j] / total - m1[i] * m1[j];

    std::mt19937_64 rng(11);
    constexpr std::size_t draws = 40000;
    std::vector<double> s1(n, 0.0), s2(n * n, 0.0), out(n);
    for (std::size_t k = 0; k < draws; ++k) {
      draw_in_box(normal, c.box, rng, out);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(c.box[i].low <= out[i] && out[i] <= c.box[i].high) << c.name;
        s1[i] += out[i];
        for (std::size_t j = 0; j < n; ++j) s2[i * n + j] += out[i] * out[j];
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double mean = s1[i] / draws;
      const double sd = std::sqrt(m2[i * n + i]);
      EXPECT_NEAR(mean, m1[i], 5.0 * sd / std::sqrt(draws)) << c.name << " coordinate " << i;
      for (std::size_t j = 0; j < n; ++j) {
        const double cov = s2[i * n + j] / draws - (s1[i] / draws) * (s1[j] / draws);
        const double scale = std::sqrt(m2[i * n + i] * m2[j * n + j]);
        EXPECT_NEAR(cov / scale, m2[i * n + j] / scale, 0.03) << c.name << " coordinates " << i << ", " << j;
      }
    }
  }
}

TEST(BoxNormal, APrecisionThatIsNotPositiveDefiniteIsReported) {
  EXPECT_FALSE(make_box_normal(std::vector<double>{1.0, 2.0, 2.0, 1.0}, std::vector<double>{0.0, 0.0}));
  EXPECT_FALSE(make_box_normal(std::vector<double>{0.0}, std::vector<double>{1.0}));
}

}  // namespace
}  // namespace cbfit
