/*
 * Scores positions against the observed light curves. A position inside the bounds goes into the
 * workspace's evaluator; each band then runs its model, applies a phase offset if fitted, splines
 * the curve to the observed phases and turns the residuals into a log-likelihood under the noise
 * model in force. The bands are summed, a joint model error is corrected for once at the end, and
 * the prior terms come last. A second route reduces a band to a quadratic in its third light, so
 * that this parameter can be integrated out in closed form. The workspace's buffers are
 * overwritten by each evaluation, so one workspace must not serve two threads at once.
 */
#include "likelihood/likelihood.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "likelihood/vector_clones.h"
#include "util/errors.h"

namespace cbfit {

double likelihood_loss(std::span<const double> model_flux, std::span<const double> observed_flux,
                       std::span<const double> flux_errors) noexcept {
  constexpr double two_pi = 2.0 * std::numbers::pi;
  double sum = 0.0;
  for (std::size_t i = 0; i < observed_flux.size(); ++i) {
    const double s = flux_errors[i];
    const double r = (observed_flux[i] - model_flux[i]) / s;
    // The log term makes larger errors cost something. With s = 1 and r = 1 the point adds 1 +
    // 1.838, which is -1.419 after the factor -0.5.
    sum += r * r + std::log(two_pi * s * s);
  }
  return -0.5 * sum;
}

LikelihoodWorkspace::LikelihoodWorkspace(const FitProblem& problem, std::size_t max_rows)
    : evaluator(*problem.layout, EvaluatorModels{problem.lc_sessions, nullptr, nullptr}, max_rows),
      splines(max_rows),
      chi2(max_rows) {
  for (const LightCurve& lc : *problem.curves) {
    double sum = 0.0;
    // This sum depends on the stated errors alone, so it is taken once per band and reused for
    // every position.
    for (double s : lc.err) sum += std::log(2.0 * std::numbers::pi * s * s);
    log_norm.push_back(sum);
    phases.emplace_back(lc.phase);
  }
  inside.reserve(max_rows);
  totals.reserve(max_rows);
  // Optional buffers are sized only when the problem uses them; code that touches them must test
  // the same condition.
  if (problem.layout->phase_offset) shifted.resize(max_rows * kModelGridSize);
  if (problem.joint_model_error != nullptr) {
    joint_y.resize(max_rows * problem.joint_model_error->rank);
    joint_sum.resize(max_rows * problem.joint_model_error->rank);
  }
  if (problem.layout->error_scale || problem.layout->model_error_scale) {
    std::size_t longest = 0;
    // One residual buffer serves all the bands in turn, so it has the length of the longest curve.
    for (const LightCurve& lc : *problem.curves) longest = std::max(longest, lc.size());
    residual.resize(longest);
  }
}

double log_prior_terms(std::span<const double> theta, const FitProblem& problem) noexcept {
  double sum = 0.0;
  if (problem.priors != nullptr)
    for (const ThetaPrior& p : *problem.priors) {
      // Normalising constants are left out here and below: they are the same for every position
      // and do not change differences between log-probabilities.
      const double z = (theta[p.index] - p.mean) / p.sd;
      sum -= 0.5 * z * z;
    }
  if (problem.layout->error_scale)
    for (std::size_t b = 0; b < problem.layout->l3.size(); ++b)
      sum -= std::log(theta[problem.layout->error_scale_index(b)]);
  if (problem.layout->model_error_scale) {
    const LogNormalPrior prior =
        problem.model_error_scale_prior != nullptr ? *problem.model_error_scale_prior : LogNormalPrior{};
    const double log_median = std::log(prior.median);
    for (std::size_t b = 0; b < problem.layout->model_error_scale_count(); ++b) {
      // A log-normal density in t is proportional to exp(-z^2 / 2) / t, hence both the -log_t and
      // the z term. The scale must be positive for its logarithm to exist. At the median z is 0
      // and only -log_t remains.
      const double log_t = std::log(theta[problem.layout->model_error_scale_index(b)]);
      const double z = (log_t - log_median) / prior.log_sd;
      sum -= log_t + 0.5 * z * z;
    }
  }
  return sum;
}

namespace {

// Each curve of the batch carried by its position's phase offset dphi: curve'(grid_phase(i)) =
// curve(grid_phase(i) + dphi), the curve taken as periodic over the 99 distinct grid phases (the
// last grid phase is the first one, a cycle later). On the uniform grid every point moves by the
// same whole number of steps j and the same fraction u of a step, so one four-point cubic
// (Lagrange) interpolation with the same four weights serves all the points of a curve; an offset
// of 0 leaves the curve as it is.
std::span<const float> shift_curves(std::span<const float> grid, const BatchEvaluator& evaluator,
                                    std::vector<float>& out) {
  constexpr std::size_t period = kModelGridSize - 1;
  const std::size_t rows = evaluator.rows();
  for (std::size_t r = 0; r < rows; ++r) {
    const float* m = grid.data() + r * kModelGridSize;
    float* shifted = out.data() + r * kModelGridSize;
    const double steps = evaluator.params(r).phase_offset * static_cast<double>(period);
    // floor, not truncation, keeps u in [0, 1) for negative offsets: an offset of -0.01 gives
    // steps = -0.99, whole = -1 and u = 0.01.
    const double whole = std::floor(steps);
    const double u = steps - whole;
    const long long wrapped = static_cast<long long>(whole) % static_cast<long long>(period);
    // The remainder of a negative number is negative in C++, so one period is added: -1 becomes
    // 98.
    const std::size_t j = static_cast<std::size_t>(wrapped < 0 ? wrapped + static_cast<long long>(period) : wrapped);
    // Weights for the nodes -1, 0, 1 and 2 around the fraction u. They sum to 1, so a constant
    // curve stays constant; u = 0 gives 0, 1, 0, 0 and u = 0.5 gives -1/16, 9/16, 9/16, -1/16.
    const double w0 = -u * (u - 1.0) * (u - 2.0) / 6.0, w1 = (u + 1.0) * (u - 1.0) * (u - 2.0) / 2.0,
                 w2 = -(u + 1.0) * u * (u - 2.0) / 2.0, w3 = (u + 1.0) * u * (u - 1.0) / 6.0;
    // ext[t] = the curve at grid point j - 1 + t, periodically: two pieces of the curve.
    std::array<double, kModelGridSize + 3> ext{};
    // Starts one point before j, the left neighbour the cubic needs; adding period first avoids an
    // unsigned underflow at j = 0.
    const std::size_t start = (j + period - 1) % period;
    for (std::size_t t = 0; t < period + 3; ++t) {
      const std::size_t at = start + t;
      // The index can wrap twice: start = 98 and t = 101 give 199, which is grid point 1.
      ext[t] = static_cast<double>(m[at < period ? at : at < 2 * period ? at - period : at - 2 * period]);
    }
    for (std::size_t i = 0; i < period; ++i)
      shifted[i] = static_cast<float>(w0 * ext[i] + w1 * ext[i + 1] + w2 * ext[i + 2] + w3 * ext[i + 3]);
    // Closes the cycle, so that the last grid phase again equals the first.
    shifted[period] = shifted[0];
  }
  return std::span<const float>(out.data(), rows * kModelGridSize);
}

}  // namespace

void band_terms(const FitProblem& problem, std::size_t band, LikelihoodWorkspace& ws, std::span<double> out) {
  const LightCurve& lc = (*problem.curves)[band];
  // Checked before the model run, so a band without data costs no evaluation. The message uses the
  // band's name if there is one, else its number counted from 1.
  if (lc.empty()) {
    const std::string name = problem.bands ? "\"" + (*problem.bands)[band] + "\"" : std::to_string(band + 1);
    throw InputError("band " + name + " has no observed rows: its light curve cannot be scored");
  }
  band_terms_of_curves(problem, band, ws, ws.evaluator.model_curves(band), out);
}

namespace {

// band_terms_of_curves with fitted model-error scales (and error scales when fitted too); the
// curves are already splined into ws.splines.
void model_scaled_band_terms(const FitProblem& problem, std::size_t band, LikelihoodWorkspace& ws,
                             std::span<const float> model_grid, std::span<double> out) {
  const LightCurve& lc = (*problem.curves)[band];
  const std::size_t rows = ws.evaluator.rows();
  const GridPhases& at = ws.phases[band];
  // Returns the pair (error scale, model-error scale) of a position; an error scale that is not
  // fitted counts as 1, which leaves the stated errors unchanged.
  const auto scales = [&](std::size_t r) {
    const FullParameters& p = ws.evaluator.params(r);
    return std::pair{problem.layout->error_scale ? p.error_scale[band] : 1.0, p.model_error_scale[band]};
  };
  const BandNoise* noise = problem.model_error != nullptr ? &problem.model_error->bands[band] : nullptr;
  // With a nonzero sigma_m the two scales act on different parts of each point's variance, so a
  // chi-square summed beforehand cannot be rescaled, and the residuals are needed point by point.
  if (noise != nullptr && noise->sigma_m > 0.0) {
    const std::span<double> residual(ws.residual.data(), lc.size());
    for (std::size_t r = 0; r < rows; ++r) {
      ws.splines.values(r, at, residual);
      // The buffer first holds the model at the observed phases and is turned into observed minus
      // model in place.
      for (std::size_t i = 0; i < residual.size(); ++i) residual[i] = lc.flux[i] - residual[i];
      const auto [s, t] = scales(r);
      out[r] = model_scaled_sigma_log_likelihood(*noise, residual, lc.err, s, t);
    }
    return;
  }
  // out serves as scratch here: it holds the chi-squares until the loop below replaces each with
  // its log-likelihood.
  ws.splines.chi_squares(at, lc.flux, lc.err, out);
  BandNoise plain;
  // Without a model error an otherwise default BandNoise carries only the norm of the stated
  // errors, so both cases go through the same formula.
  if (noise == nullptr) plain.data_log_norm = ws.log_norm[band];
  const BandNoise& terms = noise != nullptr ? *noise : plain;
  for (std::size_t r = 0; r < rows; ++r) {
    const auto [s, t] = scales(r);
    out[r] = model_scaled_log_likelihood(terms, lc.size(), out[r],
                                         model_grid.subspan(r * kModelGridSize, kModelGridSize), s, t);
  }
}

}  // namespace

// The evaluator must still hold the positions that model_grid was computed from, since the row
// count, offsets and scales are read from it. The cases are tried in a fixed order and the first
// match wins: joint model error, fitted model-error scale, fitted error scale, fixed model error,
// stated errors alone.
void band_terms_of_curves(const FitProblem& problem, std::size_t band, LikelihoodWorkspace& ws,
                          std::span<const float> model_grid, std::span<double> out) {
  const LightCurve& lc = (*problem.curves)[band];
  const std::size_t rows = ws.evaluator.rows();
  // model_grid itself is redirected to the shifted curves, so the spline and the later projections
  // on the grid see the same curve.
  if (problem.layout->phase_offset) model_grid = shift_curves(model_grid, ws.evaluator, ws.shifted);
  ws.splines.fit(model_grid, rows);
  const GridPhases& at = ws.phases[band];
  if (problem.joint_model_error != nullptr) {
    const JointModelError& joint = *problem.joint_model_error;
    ws.splines.chi_squares(at, lc.flux, lc.err, out);
    for (std::size_t r = 0; r < rows; ++r) {
      // Only the band's own part under the stated errors. The projection stored next in joint_y is
      // still unused at this point; a caller must sum it over the bands and apply joint_correction
      // to get the full likelihood.
      out[r] = -0.5 * (out[r] + ws.log_norm[band]);
      joint_projection(joint.bands[band], joint.rank, model_grid.subspan(r * kModelGridSize, kModelGridSize),
                       std::span<double>(ws.joint_y).subspan(r * joint.rank, joint.rank));
    }
    return;
  }
  if (problem.layout->model_error_scale) {
    model_scaled_band_terms(problem, band, ws, model_grid, out);
    return;
  }
  if (problem.layout->error_scale) {
    // Each position's own error scale: the chi-square against the unscaled errors, then the
    // scaled likelihood of band_noise (or of the stated errors alone without a model error).
    const BandNoise* noise = problem.model_error != nullptr ? &problem.model_error->bands[band] : nullptr;
    // As with the model-error scale, a nonzero sigma_m does not grow with the error scale, so one
    // common factor cannot be taken out of the sum.
    if (noise != nullptr && noise->sigma_m > 0.0) {
      const std::span<double> residual(ws.residual.data(), lc.size());
      for (std::size_t r = 0; r < rows; ++r) {
        ws.splines.values(r, at, residual);
        for (std::size_t i = 0; i < residual.size(); ++i) residual[i] = lc.flux[i] - residual[i];
        out[r] = scaled_sigma_log_likelihood(*noise, residual, lc.err, ws.evaluator.params(r).error_scale[band]);
      }
      return;
    }
    ws.splines.chi_squares(at, lc.flux, lc.err, out);
    BandNoise plain;
    if (noise == nullptr) plain.data_log_norm = ws.log_norm[band];
    const BandNoise& terms = noise != nullptr ? *noise : plain;
    for (std::size_t r = 0; r < rows; ++r)
      out[r] = scaled_log_likelihood(terms, lc.size(), out[r], model_grid.subspan(r * kModelGridSize, kModelGridSize),
                                     ws.evaluator.params(r).error_scale[band]);
    return;
  }
  if (problem.model_error != nullptr) {
    // The chi-square with the widened errors, less the factor's part, taken on the model grid.
    const BandNoise& noise = problem.model_error->bands[band];
    ws.splines.chi_squares(at, lc.flux, noise.error, out);
    // Must come before the next line: it works on the chi-square, not yet on the log-likelihood.
    subtract_projections(noise, model_grid, rows, out);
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
  // Totals and joint sums restart from zero, as the workspace still holds those of the previous
  // batch.
  ws.totals.assign(rows, 0.0);
  const JointModelError* joint = problem.joint_model_error;
  if (joint != nullptr) std::fill_n(ws.joint_sum.begin(), rows * joint->rank, 0.0);
  for (std::size_t b = 0; b < problem.lc_sessions->size(); ++b) {
    // chi2 is the per-band output here and holds finished log-likelihoods, not chi-squares, when
    // the call returns.
    band_terms(problem, b, ws, ws.chi2);
    for (std::size_t r = 0; r < rows; ++r) ws.totals[r] += ws.chi2[r];
    // The bands share the joint factor, so their projections are added before squaring.
    // Projections (1, 2) and (3, -2) sum to (4, 0) with square 16, whereas squaring them apart
    // would give 5 + 13 = 18.
    if (joint != nullptr)
      for (std::size_t i = 0; i < rows * joint->rank; ++i) ws.joint_sum[i] += ws.joint_y[i];
  }
  if (joint != nullptr)
    for (std::size_t r = 0; r < rows; ++r) ws.totals[r] += joint_correction(*joint, &ws.joint_sum[r * joint->rank]);
}

}  // namespace

// Replaces whatever batch the evaluator held by this one position, so the total is the first and
// only entry.
double log_likelihood(std::span<const double> theta, const FitProblem& problem, LikelihoodWorkspace& ws) {
  ws.evaluator.clear();
  ws.evaluator.add_position(theta);
  add_band_terms(problem, ws);
  return ws.totals.front();
}

double joint_correction(const JointModelError& joint, const double* y_sum) noexcept {
  double q = 0.0;
  for (std::size_t a = 0; a < joint.rank; ++a) q += y_sum[a] * y_sum[a];
  // The correlated part of the error takes up some of the misfit, so it raises the likelihood,
  // while the determinant term lowers it: y_sum = (4, 0) and log_det_l2 = 2 give 8 - 1 = 7.
  return 0.5 * q - 0.5 * joint.log_det_l2;
}

bool has_prior_terms(const FitProblem& problem) noexcept {
  return problem.layout->error_scale || problem.layout->model_error_scale ||
         (problem.priors != nullptr && !problem.priors->empty());
}

// Builds a whole workspace for a single call; repeated evaluations should use the overload that
// takes one.
double log_likelihood(std::span<const double> theta, const FitProblem& problem) {
  LikelihoodWorkspace ws(problem);
  return log_likelihood(theta, problem, ws);
}

bool inside_bounds(std::span<const double> theta, std::span<const Range> ranges) noexcept {
  // Both ends count as inside. The negated test also rejects NaN, for which each comparison is
  // false. ranges needs at least as many entries as theta.
  for (std::size_t k = 0; k < theta.size(); ++k)
    if (!(ranges[k].low <= theta[k] && theta[k] <= ranges[k].high)) return false;
  return true;
}

double log_prob(std::span<const double> theta, std::span<const Range> ranges, const FitProblem& problem,
                LikelihoodWorkspace& ws) {
  // Testing the bounds first spares a model run for a position that has no probability anyway.
  if (!inside_bounds(theta, ranges)) return -std::numeric_limits<double>::infinity();
  const double value = log_likelihood(theta, problem, ws);
  return has_prior_terms(problem) ? value + log_prior_terms(theta, problem) : value;
}

double log_prob(std::span<const double> theta, std::span<const Range> ranges, const FitProblem& problem) {
  if (!inside_bounds(theta, ranges)) return -std::numeric_limits<double>::infinity();
  const double value = log_likelihood(theta, problem);
  return has_prior_terms(problem) ? value + log_prior_terms(theta, problem) : value;
}

// Entry i of out belongs to row i of positions, whatever batch it was computed in. The dimension
// is derived from the two sizes, so positions must hold out.size() equal rows.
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
    // Rows outside the bounds take no place in the batch. With a capacity of 4 and six positions
    // of which number 1 is outside, the first pass runs 0, 2, 3 and 4 and the second runs 5.
    for (; next < count && ws.inside.size() < capacity; ++next) {
      const std::span<const double> theta = positions.subspan(next * dim, dim);
      if (!inside_bounds(theta, ranges)) {
        out[next] = -std::numeric_limits<double>::infinity();
        continue;
      }
      ws.inside.push_back(next);
      ws.evaluator.add_position(theta);
    }
    // When all the positions left were outside, there is nothing to run.
    if (ws.inside.empty()) continue;
    add_band_terms(problem, ws);
    // Row r of the batch goes back to the position it came from; inside and the evaluator were
    // filled in step, so their indices agree.
    for (std::size_t r = 0; r < ws.inside.size(); ++r) out[ws.inside[r]] = ws.totals[r];
    if (has_prior_terms(problem))
      for (const std::size_t at : ws.inside) out[at] += log_prior_terms(positions.subspan(at * dim, dim), problem);
  }
}

}  // namespace cbfit

namespace cbfit {
namespace {

// The projections of `curves` grid curves: out[r * width + a] = sum_j projector[j * width + a] m_rj,
// four curves at a time (their sums independent, as in subtract_projections), 32 lanes of the
// projector at a time on the stack. `width` is a multiple of 4 (whole vector lanes).
CBFIT_VECTOR_CLONES void project_grid(std::span<const double> projector, std::size_t width,
                                      std::span<const float> model_grid, std::size_t curves,
                                      std::span<double> out) noexcept {
  constexpr std::size_t kGroup = 4, kMaxWidth = 32;
  std::array<double, kGroup * kMaxWidth> y{};
  for (std::size_t r0 = 0; r0 < curves; r0 += kGroup) {
    // The last group may be smaller: six curves are taken as 4 and 2.
    const std::size_t group = std::min(kGroup, curves - r0);
    for (std::size_t a0 = 0; a0 < width; a0 += kMaxWidth) {
      // A width of 40 is taken as chunks of 32 and 8. As width is a multiple of 4, so is each
      // chunk, and the four-lane inner loop stays within it.
      const std::size_t chunk = std::min(kMaxWidth, width - a0);
      // The sums restart for every chunk, because the same stack buffer is reused.
      y.fill(0.0);
      for (std::size_t j = 0; j < kModelGridSize; ++j) {
        const double* q = &projector[j * width + a0];
        for (std::size_t c = 0; c < group; ++c) {
          const double mj = static_cast<double>(model_grid[(r0 + c) * kModelGridSize + j]);
          double* yc = &y[c * kMaxWidth];
          for (std::size_t a = 0; a < chunk; a += 4)
            for (std::size_t l = 0; l < 4; ++l) yc[a + l] += q[a + l] * mj;
        }
      }
      for (std::size_t c = 0; c < group; ++c)
        for (std::size_t a = 0; a < chunk; ++a) out[(r0 + c) * width + a0 + a] = y[c * kMaxWidth + a];
    }
  }
}

// The projection of the constant curve 1: the sum of the projector's rows.
void project_ones(std::span<const double> projector, std::size_t width, std::size_t rank,
                  std::span<double> out) noexcept {
  // Only the first rank lanes are filled; width is just the stride, so padding lanes are skipped.
  std::fill_n(out.begin(), rank, 0.0);
  for (std::size_t j = 0; j < kModelGridSize; ++j)
    for (std::size_t a = 0; a < rank; ++a) out[a] += projector[j * width + a];
}

// The upper tail's logarithm, ln Q(x), x >= 0.
double log_upper_tail(double x) noexcept {
  // erfc underflows to 0 for x a little above 37, where the logarithm would be -infinity. From 35
  // on, the asymptotic series 1 - 1/x^2 + 3/x^4 - 15/x^6 is used, whose next term is below 1e-10
  // there.
  if (x < 35.0) return std::log(0.5 * std::erfc(x / std::numbers::sqrt2));
  const double inv2 = 1.0 / (x * x);
  return -0.5 * x * x - std::log(x) - 0.5 * std::log(2.0 * std::numbers::pi) +
         std::log1p(inv2 * (-1.0 + inv2 * (3.0 - 15.0 * inv2)));
}

}  // namespace

double log_normal_mass(double a, double b) noexcept {
  // Needs a < b. An interval left of 0 is mirrored to the right, [-3, -2] to [2, 3], since
  // subtracting two values close to 1 would lose the digits of a small mass.
  if (b <= 0.0) return log_normal_mass(-b, -a);
  if (a >= 0.0) {
    // ln(Q(a) - Q(b)) is formed from the logarithms alone, so it stays finite where Q itself
    // underflows: ln Q(40) is about -804.6.
    const double qa = log_upper_tail(a), qb = log_upper_tail(b);
    return qa + std::log1p(-std::exp(qb - qa));
  }
  // The interval holds 0: one less both tails.
  return std::log1p(-(0.5 * std::erfc(b / std::numbers::sqrt2) + 0.5 * std::erfc(-a / std::numbers::sqrt2)));
}

// Averages exp(peak - precision (l3 - mean)^2 / 2) over a uniform prior on the range, which must
// have high > low. With precision 10000, mean 0.1 and range [0, 0.5] nearly the whole peak lies
// inside, and the result is peak - 3.686 + 0.693.
double marginal_third_light(const ThirdLightTerms& terms, Range range) noexcept {
  // Without curvature the likelihood does not depend on the third light, so its average is the
  // value itself.
  if (!(terms.precision > 0.0)) return terms.peak;
  const double root = std::sqrt(terms.precision);
  return terms.peak + 0.5 * std::log(2.0 * std::numbers::pi / terms.precision) +
         log_normal_mass((range.low - terms.mean) * root, (range.high - terms.mean) * root) -
         std::log(range.high - range.low);
}

// Writes each position's log-likelihood as a quadratic in the band's third light. A curve with
// third light l3 is m0 + l3 (1 - m0), so the residual is r0 - l3 g with r0 = f - m0 and g = 1 -
// m0, and the chi-square is c - 2 b l3 + a l3^2. The evaluator must already hold the positions. A
// non-empty joint_out receives two vectors of the joint rank per position.
void band_third_light_terms(const FitProblem& problem, std::size_t band, LikelihoodWorkspace& ws,
                            ThirdLightScratch& scratch, std::span<ThirdLightTerms> out, std::span<double> joint_out) {
  const LightCurve& lc = (*problem.curves)[band];
  if (lc.empty()) {
    const std::string name = problem.bands ? "\"" + (*problem.bands)[band] + "\"" : std::to_string(band + 1);
    throw InputError("band " + name + " has no observed rows: its light curve cannot be scored");
  }
  const std::size_t rows = ws.evaluator.rows();
  const std::span<const float> run = ws.evaluator.model_curves(band);
  // The curves at l3 = 0: m0 = (m - l3) / (1 - l3).
  scratch.base.resize(std::max(scratch.base.size(), rows * kModelGridSize));
  for (std::size_t r = 0; r < rows; ++r) {
    // The third light the model ran with is taken out again and must not be 1. A flux of 0.92 with
    // l3 = 0.2 gives 0.72 / 0.8 = 0.9, and 0.9 + 0.2 * 0.1 restores 0.92.
    const double l3 = ws.evaluator.params(r).l3_values[band];
    for (std::size_t k = 0; k < kModelGridSize; ++k)
      scratch.base[r * kModelGridSize + k] =
          static_cast<float>((static_cast<double>(run[r * kModelGridSize + k]) - l3) / (1.0 - l3));
  }
  std::span<const float> base(scratch.base.data(), rows * kModelGridSize);
  // A phase offset carries 1 - m0 as it carries m0: the shift keeps constants.
  if (problem.layout->phase_offset) base = shift_curves(base, ws.evaluator, ws.shifted);
  ws.splines.fit(base, rows);
  if (problem.joint_model_error != nullptr && !joint_out.empty()) {
    // y0 = P f - (P S) m0; the constant curve's y1 = P f - (P S) 1, so v = y0 - y1.
    const JointModelError& joint = *problem.joint_model_error;
    const std::size_t k = joint.rank;
    const JointBandTerms& terms = joint.bands[band];
    // ones holds y1 in this block and is filled anew for the band's own projector further down, so
    // the two uses must not overlap.
    scratch.ones.assign(k, 0.0);
    for (std::size_t a = 0; a < k; ++a) scratch.ones[a] = terms.observed_projection[a];
    for (std::size_t g = 0; g < kModelGridSize; ++g)
      for (std::size_t a = 0; a < k; ++a) scratch.ones[a] -= terms.grid_projector[g * k + a];
    for (std::size_t r = 0; r < rows; ++r) {
      // Each position takes 2k values, y0 first and then v; the projection at third light l3 is y0
      // - l3 v.
      const std::span<double> y0 = joint_out.subspan(r * 2 * k, k), v = joint_out.subspan(r * 2 * k + k, k);
      joint_projection(terms, k, base.subspan(r * kModelGridSize, kModelGridSize), y0);
      for (std::size_t a = 0; a < k; ++a) v[a] = y0[a] - scratch.ones[a];
    }
  }
  const GridPhases& at = ws.phases[band];
  const std::size_t n = lc.size();
  scratch.values.resize(std::max(scratch.values.size(), n));
  const std::span<double> values(scratch.values.data(), n);

  const BandNoise* noise = problem.model_error != nullptr ? &problem.model_error->bands[band] : nullptr;
  const bool scaled = problem.layout->error_scale;
  // Here the variance s2 * err^2 + sigma_m^2 has no common factor, so weights and norm must be
  // worked out again for every position.
  const bool sigma_only = scaled && noise != nullptr && noise->sigma_m > 0.0;
  // The factor's part: the Woodbury projector P (unscaled) or the eigen one Q (scaled).
  std::size_t rank = 0, width = 0;
  std::span<const double> projector, observed;
  if (noise != nullptr && !scaled && noise->rank > 0) {
    rank = noise->rank;
    width = noise->grid_width;
    projector = noise->grid_projector;
    observed = noise->observed_projection;
  } else if (noise != nullptr && scaled && !sigma_only && !noise->eigenvalues.empty()) {
    rank = noise->eigenvalues.size();
    width = rank;
    projector = noise->eigen_grid_projector;
    observed = noise->eigen_observed_projection;
  }
  // project_grid needs a width that is a multiple of 4: a width of 5 becomes 8. rank stays 5, so
  // the zero lanes do not enter the sums below.
  if (rank > 0 && width % 4 != 0) {
    // The eigen projector's rows padded with zeros to whole vector lanes.
    const std::size_t padded = (width + 3) / 4 * 4;
    scratch.padded.assign(kModelGridSize * padded, 0.0);
    for (std::size_t j = 0; j < kModelGridSize; ++j)
      std::copy_n(projector.begin() + static_cast<std::ptrdiff_t>(j * width), width,
                  scratch.padded.begin() + static_cast<std::ptrdiff_t>(j * padded));
    projector = scratch.padded;
    width = padded;
  }
  if (rank > 0) {
    scratch.ones.resize(width);
    project_ones(projector, width, rank, scratch.ones);
    scratch.projected.resize(std::max(scratch.projected.size(), rows * width));
    project_grid(projector, width, base, rows, scratch.projected);
  }

  // Fixed weights (all but sigma_m with an error scale): the diagonal part's sums across the curves at once.
  const bool widened = noise != nullptr && !scaled;
  if (!sigma_only) {
    scratch.weights.resize(n);
    for (std::size_t i = 0; i < n; ++i)
      scratch.weights[i] = widened ? noise->inv_var[i] : 1.0 / (lc.err[i] * lc.err[i]);
    scratch.sums.resize(std::max(scratch.sums.size(), 3 * rows));
    // Three blocks of rows values each: c first, then b, then a.
    const std::span<double> sums(scratch.sums.data(), 3 * rows);
    ws.splines.third_light_sums(at, lc.flux, scratch.weights, sums.first(rows), sums.subspan(rows, rows),
                                sums.subspan(2 * rows, rows));
  }
  for (std::size_t r = 0; r < rows; ++r) {
    const double s2 =
        scaled ? ws.evaluator.params(r).error_scale[band] * ws.evaluator.params(r).error_scale[band] : 1.0;
    // c = r0^T C^-1 r0, b = g^T C^-1 r0, a = g^T C^-1 g; first the diagonal part.
    double c = 0.0, b = 0.0, a = 0.0, log_norm = 0.0;
    if (sigma_only) {
      ws.splines.values(r, at, values);
      const double m2 = noise->sigma_m * noise->sigma_m;
      for (std::size_t i = 0; i < n; ++i) {
        // The error scale widens the stated error only; sigma_m is added unscaled.
        const double var = s2 * lc.err[i] * lc.err[i] + m2;
        const double w = 1.0 / var, r0 = lc.flux[i] - values[i], g = 1.0 - values[i];
        c += w * r0 * r0;
        b += w * g * r0;
        a += w * g * g;
        log_norm += std::log(2.0 * std::numbers::pi * var);
      }
    } else {
      c = scratch.sums[r];
      b = scratch.sums[rows + r];
      a = scratch.sums[2 * rows + r];
      // A common scale divides all three sums by s2 and adds ln(s2) per point to the norm: s = 2
      // with 100 points divides by 4 and adds 138.63.
      if (scaled) {
        c /= s2;
        b /= s2;
        a /= s2;
        log_norm =
            (noise != nullptr ? noise->data_log_norm : ws.log_norm[band]) + static_cast<double>(n) * std::log(s2);
      } else {
        log_norm = noise != nullptr ? noise->log_norm : ws.log_norm[band];
      }
    }
    if (rank > 0) {
      // y0 = P f - (P S) m0 and yg = (P S) 1 - (P S) m0, less their parts.
      const double* projected = scratch.projected.data() + r * width;
      for (std::size_t j = 0; j < rank; ++j) {
        const double y0 = observed[j] - projected[j], yg = scratch.ones[j] - projected[j];
        // The weight carries the whole dependence on the scale, so one projection serves all
        // positions: s2 = 4 with an eigenvalue of 12 gives 1 / (4 * 16) = 1/64, and the norm grows
        // by ln(1 + 3).
        const double weight = scaled ? 1.0 / (s2 * (s2 + noise->eigenvalues[j])) : 1.0;
        c -= weight * y0 * y0;
        b -= weight * yg * y0;
        a -= weight * yg * yg;
        if (scaled) log_norm += std::log1p(noise->eigenvalues[j] / s2);
      }
    }
    ThirdLightTerms& t = out[r];
    // Completing the square puts the peak at b / a. With c = 10, b = 2, a = 4 and a zero norm, the
    // mean is 0.5 and the peak is -0.5 * (10 - 1) = -4.5. The mean may lie outside the allowed
    // range; marginal_third_light accounts for that.
    if (a > 0.0) {
      t.precision = a;
      t.mean = b / a;
      t.peak = -0.5 * (c - b * t.mean + log_norm);
    } else {
      // A precision of 0 marks a likelihood that does not vary with the third light, as for a
      // curve that is 1 at all observed phases.
      t = ThirdLightTerms{0.0, 0.0, -0.5 * (c + log_norm)};
    }
  }
}

}  // namespace cbfit
