#include "fitting/likelihood.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "util/errors.h"

namespace cbfit {

double likelihood_loss(std::span<const double> pre_data, std::span<const double> true_data,
                       std::span<const double> sigma_data) noexcept {
  constexpr double two_pi = 2.0 * std::numbers::pi;
  double sum = 0.0;
  for (std::size_t i = 0; i < true_data.size(); ++i) {
    const double s = sigma_data[i];
    const double r = (true_data[i] - pre_data[i]) / s;
    sum += r * r + std::log(two_pi * s * s);
  }
  return -0.5 * sum;
}

LikelihoodWorkspace::LikelihoodWorkspace(const FitProblem& problem) {
  params.l3_values.resize(problem.layout->l3.size());
  runners.reserve(problem.lc_sessions->size());
  for (const ModelSession& session : *problem.lc_sessions) runners.emplace_back(session);
  for (const LightCurve& lc : *problem.curves) {
    double sum = 0.0;
    for (double s : lc.err) sum += std::log(2.0 * std::numbers::pi * s * s);
    log_norm.push_back(sum);
    if (problem.model_error != nullptr) residual.resize(std::max(residual.size(), lc.size()));
  }
  if (problem.model_error != nullptr) projection.resize(max_rank(*problem.model_error));
}

double log_likelihood(std::span<const double> theta, const FitProblem& problem, LikelihoodWorkspace& ws) {
  full_parameters(theta, *problem.layout, ws.params);
  const auto& curves = *problem.curves;
  double total = 0.0;
  for (std::size_t b = 0; b < ws.runners.size(); ++b) {
    const LightCurve& lc = curves[b];
    if (lc.empty()) {
      const std::string band = problem.bands ? "\"" + (*problem.bands)[b] + "\"" : std::to_string(b + 1);
      throw InputError("band " + band + " has no observed rows: its light curve cannot be scored");
    }
    const auto input = model_row(ws.params.shared_values, ws.params.l3_values[b]);
    const std::span<const float> curve = ws.runners[b].run(input);
    ws.spline.fit(curve.first<kModelGridSize>());
    if (problem.model_error != nullptr) {
      const std::span<double> r(ws.residual.data(), lc.size());
      for (std::size_t i = 0; i < lc.size(); ++i) r[i] = lc.flux[i] - ws.spline(lc.phase[i]);
      total += band_log_likelihood(problem.model_error->bands[b], r, ws.projection);
      continue;
    }
    // likelihood_loss, with the constant term of the band summed once for the workspace.
    double chi2 = 0.0;
    for (std::size_t i = 0; i < lc.size(); ++i) {
      const double r = (lc.flux[i] - ws.spline(lc.phase[i])) / lc.err[i];
      chi2 += r * r;
    }
    total += -0.5 * (chi2 + ws.log_norm[b]);
  }
  return total;
}

double log_likelihood(std::span<const double> theta, const FitProblem& problem) {
  LikelihoodWorkspace ws(problem);
  return log_likelihood(theta, problem, ws);
}

bool inside_bounds(std::span<const double> theta, std::span<const Range> ranges) noexcept {
  for (std::size_t k = 0; k < theta.size(); ++k)
    if (!(ranges[k].low <= theta[k] && theta[k] <= ranges[k].high)) return false;
  return true;
}

double log_prob(std::span<const double> theta, std::span<const Range> ranges, const FitProblem& problem,
                LikelihoodWorkspace& ws) {
  if (!inside_bounds(theta, ranges)) return -std::numeric_limits<double>::infinity();
  return log_likelihood(theta, problem, ws);
}

double log_prob(std::span<const double> theta, std::span<const Range> ranges, const FitProblem& problem) {
  if (!inside_bounds(theta, ranges)) return -std::numeric_limits<double>::infinity();
  return log_likelihood(theta, problem);
}

}  // namespace cbfit
