#pragma once
// The likelihood and prior of a fit: a flat prior over a box of bounds and, inside it, the sum
// over bands of the Gaussian log-likelihood of the observed fluxes under the surrogate light
// curve resampled at the observed phases.
//
// Optional terms, by the layout and the problem: a fitted phase offset dphi compares each observed
// phase p with the model at p + dphi (the model curve is carried to the grid phases + dphi,
// wrapped into [0, 1), and splined again); fitted error scales s_b multiply band b's errors (the
// normalising term counts ln s_b) and carry a log-uniform prior (-ln s_b); Gaussian priors add
// -0.5 ((theta_k - mean) / sd)^2 inside the bounds; fitted model-error scales t_b multiply the
// surrogates' error of band b (model_error.h) and carry a log-normal prior
// (-ln t_b - 0.5 ((ln t_b - ln median) / log_sd)^2).
//
// Threads: every function only reads the layout, the light curves and the sessions, which may be
// shared between threads; a LikelihoodWorkspace belongs to one thread at a time.
// Errors: ModelError from a failing model run; InputError for a band without observed rows
// (naming the band when band names are given).
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "inputs/light_curve.h"
#include "likelihood/batch_evaluator.h"
#include "likelihood/model_error.h"
#include "likelihood/spline.h"
#include "likelihood/spline_batch.h"
#include "model/row_runner.h"
#include "parameters/layout.h"

namespace cbfit {

// -0.5 * sum(((true - pre) / sigma)^2 + ln(2 pi sigma^2)).
[[nodiscard]] double likelihood_loss(std::span<const double> model_flux, std::span<const double> observed_flux,
                                     std::span<const double> flux_errors) noexcept;

// A Gaussian prior on entry `index` of theta.
struct ThetaPrior {
  std::size_t index = 0;
  double mean = 0.0;
  double sd = 1.0;
};

// The log-normal prior of the fitted model-error scales.
struct LogNormalPrior {
  double median = 1.0;
  double log_sd = 1.0;
};

// What every evaluation of one fit shares, read-only; the pointees outlive the evaluations.
struct FitProblem {
  const ParameterLayout* layout = nullptr;
  const std::vector<LightCurve>* curves = nullptr;
  const std::vector<ModelSession>* lc_sessions = nullptr;
  const std::vector<std::string>* bands = nullptr;  // optional, for messages
  // Optional: the surrogates' own error, added to the data's (see model_error.h); without it each
  // row counts with its own uncertainty alone.
  const ModelErrorTerms* model_error = nullptr;
  // Optional Gaussian priors on entries of theta.
  const std::vector<ThetaPrior>* priors = nullptr;
  // With fitted model-error scales (layout.model_error_scale): their prior.
  const LogNormalPrior* model_error_scale_prior = nullptr;
  // Optional: a model error shared by the bands (model_error.h), in place of model_error.
  const JointModelError* joint_model_error = nullptr;
};

// The prior's log-density beyond the flat box: the Gaussian priors, the error scales'
// log-uniform prior and the model-error scales' log-normal one (constants left out).
[[nodiscard]] double log_prior_terms(std::span<const double> theta, const FitProblem& problem) noexcept;
// With a joint model error: the part of the log-likelihood that couples the bands, given the sum
// over the bands of their projections y (K values): 0.5 |y|^2 - 0.5 * 2 ln det L.
[[nodiscard]] double joint_correction(const JointModelError& joint, const double* y_sum) noexcept;

// True when log_prior_terms can be other than 0.
[[nodiscard]] bool has_prior_terms(const FitProblem& problem) noexcept;

// Everything an evaluation needs besides its inputs: reused from call to call, so that an
// evaluation allocates nothing. It evaluates batches of up to `max_rows` positions in one model
// run per band; larger batches go in turns.
class LikelihoodWorkspace {
 public:
  explicit LikelihoodWorkspace(const FitProblem& problem, std::size_t max_rows = 1);

  BatchEvaluator evaluator;
  GridSplineBatch splines;  // the model curves of a batch, one band at a time
  std::vector<double> chi2;
  std::vector<GridPhases> phases;  // per band, where its observed phases lie on the model grid
  // Per band, the sum over its rows of ln(2 pi sigma^2): a constant of the data, summed once.
  std::vector<double> log_norm;
  std::vector<std::size_t> inside;  // the positions of a batch that lie inside the bounds
  std::vector<double> totals;       // their log-likelihoods, summed over the bands
  std::vector<float> shifted;       // with a phase offset: the batch's curves carried by it
  std::vector<double> residual;     // with error scales and sigma_m only: one band's residuals
  std::vector<double> joint_y;      // with a joint model error: one band's projections, rows x K
  std::vector<double> joint_sum;    // and their sum over the bands
};

// The summed log-likelihood of all bands at theta (one light-curve model run per band).
[[nodiscard]] double log_likelihood(std::span<const double> theta, const FitProblem& problem, LikelihoodWorkspace& ws);
[[nodiscard]] double log_likelihood(std::span<const double> theta, const FitProblem& problem);

// -infinity as soon as an entry of theta is outside its range (bounds included as inside, NaN
// outside; later entries are not looked at and no model runs), else log_likelihood.
[[nodiscard]] double log_prob(std::span<const double> theta, std::span<const Range> ranges, const FitProblem& problem,
                              LikelihoodWorkspace& ws);
[[nodiscard]] double log_prob(std::span<const double> theta, std::span<const Range> ranges, const FitProblem& problem);

// log_prob of every position of a batch (`out.size()` positions, row-major in `positions`), each
// band's light-curve model run once for all positions inside the bounds; the positions outside
// get -infinity and are not sent to the models. The results equal those of log_prob one position
// at a time, up to the float32 rounding of the model outputs.
void log_prob_batch(std::span<const double> positions, std::span<const Range> ranges, const FitProblem& problem,
                    LikelihoodWorkspace& ws, std::span<double> out);

// The log-likelihood of band `band` at each position of ws.evaluator (one run of the band's
// light-curve model over them all), into out[0, rows).
void band_terms(const FitProblem& problem, std::size_t band, LikelihoodWorkspace& ws, std::span<double> out);
// The same for given model curves of band `band` (ws.evaluator.rows() curves of 100 grid values,
// row-major; they must outlive the call), one per position of ws.evaluator, without a model run.
void band_terms_of_curves(const FitProblem& problem, std::size_t band, LikelihoodWorkspace& ws,
                          std::span<const float> model_grid, std::span<double> out);

// True when every entry lies inside its range (the bounds test of log_prob).
[[nodiscard]] bool inside_bounds(std::span<const double> theta, std::span<const Range> ranges) noexcept;

}  // namespace cbfit

namespace cbfit {

// A band's log-likelihood as a function of its third light alone: its model curve is linear in l3
// (m = m0 + l3 (1 - m0) on the grid, and so, the spline being linear and exact for constants, at
// the observed phases) and its covariance does not depend on l3, so
//   L(l3) = peak - precision (l3 - mean)^2 / 2,
// with precision = g^T C^-1 g and mean = g^T C^-1 r0 / precision for the residuals r0 at l3 = 0
// and g = 1 - S m0. A band whose curve does not change with l3 (precision 0) has mean 0 and its
// log-likelihood as peak.
struct ThirdLightTerms {
  double precision = 0.0;
  double mean = 0.0;
  double peak = 0.0;
};

// Scratch of band_third_light_terms, reused from call to call (one per thread).
struct ThirdLightScratch {
  std::vector<float> base;        // rows x 100: the curves at l3 = 0
  std::vector<double> values;     // one curve at the observed phases
  std::vector<double> weights;    // one per observed row
  std::vector<double> sums;       // 3 x rows: the diagonal part's r0 r0, g r0 and g g
  std::vector<double> ones;       // the model error's projection of the constant curve 1
  std::vector<double> projected;  // rows x its width: its projections of the curves at l3 = 0
  std::vector<double> padded;     // an eigen projector padded to whole vector lanes
};

// The terms of band `band` at each position of ws.evaluator (one run of the band's light-curve
// model over them all, at each position's own l3, which must lie below 1), into out[0, rows):
// the same log-likelihood as band_terms at every l3 (up to the rounding of the model's float32
// outputs), with the model error's Woodbury or eigen pieces, an error scale and a phase offset
// as band_terms takes them. Errors: those of band_terms.
// With a joint model error (problem.joint_model_error, problem.model_error then null) the terms
// are the band's own chi-square part, and, when `joint_out` is given (rows x 2K values), each
// row's projections y0 = P f - (P S) m0 and v = (P S) (1 - m0) go there (y0's K values, then
// v's): the band's projection at l3 is y0 - l3 v.
void band_third_light_terms(const FitProblem& problem, std::size_t band, LikelihoodWorkspace& ws,
                            ThirdLightScratch& scratch, std::span<ThirdLightTerms> out,
                            std::span<double> joint_out = {});

// ln(Phi(b) - Phi(a)) for a < b, Phi the standard normal distribution function, accurate far in
// either tail (beyond 35 by the tail's asymptotic series).
[[nodiscard]] double log_normal_mass(double a, double b) noexcept;

// ln of the integral of exp(L(l3)) over [range.low, range.high] (low < high) with the uniform
// density 1 / (high - low): the band's likelihood with its third light integrated out.
[[nodiscard]] double marginal_third_light(const ThirdLightTerms& terms, Range range) noexcept;

}  // namespace cbfit
