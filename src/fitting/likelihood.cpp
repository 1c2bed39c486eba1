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
  params.l3_values.resize(problem.layout->l3_labels.size());
  runners.reserve(problem.model_in->size());
  for (const ModelSession& session : *problem.model_in) runners.emplace_back(session);
  for (const LightCurve& lc : *problem.datalist) {
    double sum = 0.0;
    for (double s : lc.err) sum += std::log(2.0 * std::numbers::pi * s * s);
    log_norm.push_back(sum);
    if (problem.model_error != nullptr) residual.resize(std::max(residual.size(), lc.size()));
  }
  if (problem.model_error != nullptr) projection.resize(max_rank(*problem.model_error));
}

double loss_function(std::span<const double> theta, const FitProblem& problem, LikelihoodWorkspace& ws) {
  reconstruct_params(theta, *problem.layout, ws.params);
  const auto& datalist = *problem.datalist;
  double total = 0.0;
  for (std::size_t b = 0; b < ws.runners.size(); ++b) {
    const LightCurve& lc = datalist[b];
    if (lc.empty()) {
      const std::string band = problem.band_list ? "\"" + (*problem.band_list)[b] + "\"" : std::to_string(b + 1);
      throw InputError("band " + band + " has no observed rows: its light curve cannot be scored");
    }
    const auto input = par_input(ws.params.shared_values, ws.params.l3_values[b]);
    const std::span<const float> curve = ws.runners[b].run(input);
    ws.spline.fit(curve.first<kGridSize>());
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

double loss_function(std::span<const double> theta, const FitProblem& problem) {
  LikelihoodWorkspace ws(problem);
  return loss_function(theta, problem, ws);
}

bool inside_bounds(std::span<const double> theta, std::span<const Range> par_search) noexcept {
  for (std::size_t k = 0; k < theta.size(); ++k)
    if (!(par_search[k].low <= theta[k] && theta[k] <= par_search[k].high)) return false;
  return true;
}

double log_prob(std::span<const double> theta, std::span<const Range> par_search, const FitProblem& problem,
                LikelihoodWorkspace& ws) {
  if (!inside_bounds(theta, par_search)) return -std::numeric_limits<double>::infinity();
  return loss_function(theta, problem, ws);
}

double log_prob(std::span<const double> theta, std::span<const Range> par_search, const FitProblem& problem) {
  if (!inside_bounds(theta, par_search)) return -std::numeric_limits<double>::infinity();
  return loss_function(theta, problem);
}

}  // namespace cbfit
