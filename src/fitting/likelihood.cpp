/*
 * Scores positions theta against the observed light curves. A position is first tested against its
 * ranges; one that passes is queued in the workspace's evaluator, then add_band_terms has
 * band_terms run each band's model, fit splines to the model curves and turn chi-squares into
 * log-likelihoods, which are summed per position. The batch and single-position paths share this
 * route. The evaluator holds the queued positions as state, so it must be cleared before a new set
 * is added.
 */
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
  // The length comes from true_data, so the other two spans must be at least as long. A point two
  // sigma off adds 4 to the sum besides its logarithm term.
  for (std::size_t i = 0; i < true_data.size(); ++i) {
    const double s = sigma_data[i];
    const double r = (true_data[i] - pre_data[i]) / s;
    sum += r * r + std::log(two_pi * s * s);
  }
  return -0.5 * sum;
}

LikelihoodWorkspace::LikelihoodWorkspace(const FitProblem& problem, std::size_t max_rows)
    : evaluator(*problem.layout, EvaluatorModels{problem.lc_sessions, nullptr, nullptr}, max_rows),
      splines(max_rows),
      chi2(max_rows) {
  // The phases and constants are taken from these curves and indexed by band, so a workspace must
  // only be used with a problem that has the same curves in the same order.
  for (const LightCurve& lc : *problem.curves) {
    double sum = 0.0;
    for (double s : lc.err) sum += std::log(2.0 * std::numbers::pi * s * s);
    log_norm.push_back(sum);
    phases.emplace_back(lc.phase);
  }
  // Reserving the full batch size keeps the later push_back and assign calls from allocating.
  inside.reserve(max_rows);
  totals.reserve(max_rows);
}

void band_terms(const FitProblem& problem, std::size_t band, LikelihoodWorkspace& ws, std::span<double> out) {
  const LightCurve& lc = (*problem.curves)[band];
  if (lc.empty()) {
    const std::string name = problem.bands ? "\"" + (*problem.bands)[band] + "\"" : std::to_string(band + 1);
    throw InputError("band " + name + " has no observed rows: its light curve cannot be scored");
  }
  const std::size_t rows = ws.evaluator.rows();
  const std::span<const float> model_grid = ws.evaluator.model_curves(band);
  // The splines hold one band at a time, so this fit must precede the chi-squares of the same
  // band.
  ws.splines.fit(model_grid, rows);
  const GridPhases& at = ws.phases[band];
  if (problem.model_error != nullptr) {
    // The chi-square with the widened errors, less the factor's part, taken on the model grid.
    const BandNoise& noise = problem.model_error->bands[band];
    ws.splines.chi_squares(at, lc.flux, noise.error, out);
    subtract_projections(noise, model_grid, rows, out);
    // This log_norm already covers the widened errors and the factor's determinant, so the
    // workspace's own constant must not be added as well.
    for (std::size_t r = 0; r < rows; ++r) out[r] = -0.5 * (out[r] + noise.log_norm);
    return;
  }
  // likelihood_loss, with the constant term of the band summed once for the workspace.
  ws.splines.chi_squares(at, lc.flux, lc.err, out);
  for (std::size_t r = 0; r < rows; ++r) out[r] = -0.5 * (out[r] + ws.log_norm[band]);
}

namespace {

// Adds every band's log-likelihood of the positions in ws.evaluator to ws.totals.
void add_band_terms(const FitProblem& problem, LikelihoodWorkspace& ws) {
  const std::size_t rows = ws.evaluator.rows();
  ws.totals.assign(rows, 0.0);
  for (std::size_t b = 0; b < problem.lc_sessions->size(); ++b) {
    // ws.chi2 serves as scratch here: band_terms leaves finished log-likelihoods in it, already
    // multiplied by -0.5, so they are added as they are.
    band_terms(problem, b, ws, ws.chi2);
    for (std::size_t r = 0; r < rows; ++r) ws.totals[r] += ws.chi2[r];
  }
}

}  // namespace

double log_likelihood(std::span<const double> theta, const FitProblem& problem, LikelihoodWorkspace& ws) {
  ws.evaluator.clear();
  ws.evaluator.add_position(theta);
  add_band_terms(problem, ws);
  return ws.totals.front();
}

double log_likelihood(std::span<const double> theta, const FitProblem& problem) {
  LikelihoodWorkspace ws(problem);
  return log_likelihood(theta, problem, ws);
}

bool inside_bounds(std::span<const double> theta, std::span<const Range> ranges) noexcept {
  // The test is negated because a comparison with NaN is false; writing it as two "outside"
  // comparisons would let NaN through.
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

void log_prob_batch(std::span<const double> positions, std::span<const Range> ranges, const FitProblem& problem,
                    LikelihoodWorkspace& ws, std::span<double> out) {
  const std::size_t count = out.size();
  if (count == 0) return;
  const std::size_t dim = positions.size() / count;
  const std::size_t capacity = ws.evaluator.max_rows();
  std::size_t next = 0;
  while (next < count) {
    // The next positions inside the bounds, up to a full batch; those outside get -infinity.
    ws.inside.clear();
    ws.evaluator.clear();
    // With capacity 4 and only position 2 out of bounds, the first batch takes positions 0, 1, 3
    // and 4, and next stops at 5 for the following round.
    for (; next < count && ws.inside.size() < capacity; ++next) {
      const std::span<const double> theta = positions.subspan(next * dim, dim);
      if (!inside_bounds(theta, ranges)) {
        out[next] = -std::numeric_limits<double>::infinity();
        continue;
      }
      ws.inside.push_back(next);
      ws.evaluator.add_position(theta);
    }
    // An empty batch means that all remaining positions were outside, so next has reached count
    // and the loop ends without a model run.
    if (ws.inside.empty()) continue;
    add_band_terms(problem, ws);
    // Rows of the batch are packed, so ws.inside[r] leads back to the caller's index; in the
    // example above, row 2 belongs to position 3.
    for (std::size_t r = 0; r < ws.inside.size(); ++r) out[ws.inside[r]] = ws.totals[r];
  }
}

}  // namespace cbfit
