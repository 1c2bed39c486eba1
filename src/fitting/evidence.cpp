#include "fitting/evidence.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace cbfit {
namespace {

constexpr double kZ99 = 2.3263478740408408;  // the standard normal's 99th percentile

}  // namespace

GaussianEvidence gaussian_evidence(std::span<const double> samples, std::span<const double> lp, std::size_t dim) {
  GaussianEvidence out;
  out.log_evidence = -std::numeric_limits<double>::infinity();
  out.log_prob_best = -std::numeric_limits<double>::infinity();
  for (const double v : lp)
    if (std::isfinite(v)) out.log_prob_best = std::max(out.log_prob_best, v);
  // The samples within the 99th percentile of a Gaussian posterior's lp below the best one
  // (best - chi2_d(0.99) / 2, by the Wilson-Hilferty form): walkers left in a poor mode would
  // otherwise pull the mean down and the covariance up.
  const double dims = static_cast<double>(dim);
  const double wh = 2.0 / (9.0 * std::max(dims, 1.0));
  const double chi2_99 = std::max(dims, 1.0) * std::pow(1.0 - wh + kZ99 * std::sqrt(wh), 3.0);
  const double floor = out.log_prob_best - 0.5 * chi2_99;
  std::vector<std::size_t> rows, finite;
  for (std::size_t i = 0; i < lp.size(); ++i) {
    if (!std::isfinite(lp[i])) continue;
    finite.push_back(i);
    if (lp[i] >= floor) rows.push_back(i);
  }
  if (rows.size() < dim + 2) rows = finite;
  if (rows.size() < 2) return out;
  out.kept = rows.size();
  const double n = static_cast<double>(rows.size());
  std::vector<double> mean(dim, 0.0);
  double lp_sum = 0.0;
  for (const std::size_t i : rows) {
    lp_sum += lp[i];
    for (std::size_t k = 0; k < dim; ++k) mean[k] += samples[i * dim + k];
  }
  for (double& m : mean) m /= n;
  out.log_prob_mean = lp_sum / n;
  std::vector<double> cov(dim * dim, 0.0);
  for (const std::size_t i : rows)
    for (std::size_t a = 0; a < dim; ++a) {
      const double da = samples[i * dim + a] - mean[a];
      for (std::size_t b = 0; b <= a; ++b) cov[a * dim + b] += da * (samples[i * dim + b] - mean[b]);
    }
  for (double& c : cov) c /= n - 1.0;
  // ln det by Cholesky of the lower triangle.
  double log_det = 0.0;
  for (std::size_t j = 0; j < dim; ++j) {
    double d = cov[j * dim + j];
    for (std::size_t p = 0; p < j; ++p) d -= cov[j * dim + p] * cov[j * dim + p];
    d = std::max(d, 1e-300);
    const double root = std::sqrt(d);
    cov[j * dim + j] = root;
    log_det += std::log(d);
    for (std::size_t i = j + 1; i < dim; ++i) {
      double v = cov[i * dim + j];
      for (std::size_t p = 0; p < j; ++p) v -= cov[i * dim + p] * cov[j * dim + p];
      cov[i * dim + j] = v / root;
    }
  }
  out.log_evidence = out.log_prob_mean + 0.5 * dims * (1.0 + std::log(2.0 * std::numbers::pi)) + 0.5 * log_det;
  return out;
}

double probability_of_first(double log_evidence_a, double log_evidence_b) noexcept {
  if (log_evidence_a == log_evidence_b) return 0.5;
  // 1 / (1 + exp(b - a)), without overflow.
  const double x = log_evidence_b - log_evidence_a;
  return x > 0 ? std::exp(-x) / (1.0 + std::exp(-x)) : 1.0 / (1.0 + std::exp(x));
}

}  // namespace cbfit
