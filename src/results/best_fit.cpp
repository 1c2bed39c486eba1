/*
 * Evaluates the fitted model once at a single parameter vector and turns the result into tables, a
 * figure and a returned summary. Each band's curve is written on the model grid, then resampled to
 * the observed phases to form residuals. The observed and resampled values of the bands are also
 * pooled, so one r² covers them together.
 */
#include "results/best_fit.h"

#include <algorithm>
#include <array>
#include <limits>
#include <numeric>
#include <utility>

#include "likelihood/batch_evaluator.h"
#include "likelihood/spline.h"
#include "plotting/best_fit_figure.h"
#include "util/number_text.h"
#include "util/text_files.h"

namespace cbfit {

double r_squared(std::span<const double> y_true, std::span<const double> y_pred) noexcept {
  const std::size_t n = y_true.size();
  // Empty input gives NaN. y_pred must be at least as long as y_true, whose size alone bounds the
  // loop.
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  // The total sum of squares about the mean, taken from deviations from the first value: equal
  // values then give exactly zero (a computed mean of equal values need not equal them), and
  // values close together keep their precision.
  const double pivot = y_true[0];
  double sum_d = 0.0;
  double sum_d2 = 0.0;
  double ss_res = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = y_true[i] - pivot;
    sum_d += d;
    sum_d2 += d * d;
    ss_res += (y_true[i] - y_pred[i]) * (y_true[i] - y_pred[i]);
  }
  // For 1, 2, 3 the pivot is 1, sum_d is 3 and sum_d2 is 5, so this gives 5 - 9/3 = 2, the same as
  // about the mean. The max stops rounding from making it negative.
  const double ss_tot = std::max(0.0, sum_d2 - sum_d * sum_d / static_cast<double>(n));
  return 1.0 - ss_res / ss_tot;
}

namespace {

// Builds the whole table in memory, then writes it in one call. y needs at least as many values as
// x; the reserved 24 characters per row are an estimate, not a limit.
void write_two_columns(const std::filesystem::path& path, std::string_view a, std::string_view b,
                       std::span<const double> x, std::span<const double> y) {
  std::string text;
  text.reserve(24 * (x.size() + 1));
  text.append(a).append(",").append(b).append("\n");
  for (std::size_t i = 0; i < x.size(); ++i) {
    append_number(text, x[i]);
    text.push_back(',');
    append_number(text, y[i]);
    text.push_back('\n');
  }
  write_text_file(path, text);
}

}  // namespace

BestFit write_best_fit(std::span<const double> theta, const ParameterLayout& layout,
                       const std::vector<LightCurve>& curves, const std::vector<ModelSession>& lc_sessions,
                       const std::vector<ModelSession>& luminosity_sessions, const ModelSession& radius_session,
                       const std::vector<std::string>& bands, const std::filesystem::path& out_dir, bool pdf_copy) {
  std::vector<double> grid(kModelGridSize);
  for (std::size_t i = 0; i < kModelGridSize; ++i) grid[i] = grid_phase(i);

  BestFit result;
  BatchEvaluator evaluator(layout, EvaluatorModels{&lc_sessions, &luminosity_sessions, &radius_session}, 1);
  evaluator.set_positions(theta, 1);
  std::vector<std::vector<double>> models, residuals;
  std::vector<double> pooled_obs, pooled_model;
  // lc_sessions sets the number of bands; curves and bands must have at least as many entries, in
  // the same order.
  for (std::size_t b = 0; b < lc_sessions.size(); ++b) {
    const LightCurve& lc = curves[b];
    const std::span<const float> curve = evaluator.model_curves(b);
    const std::vector<double> model(curve.begin(), curve.end());
    const std::span<const float> pblum = evaluator.luminosities(b);
    result.luminosities.insert(result.luminosities.end(), pblum.begin(), pblum.end());

    // The model lives on the grid, so it is brought to the observed phases before subtracting:
    // flux 0.98 against model 1.00 leaves -0.02.
    const std::vector<double> resampled = resample_model_curve(model, lc.phase);
    std::vector<double> residual(lc.size());
    for (std::size_t i = 0; i < lc.size(); ++i) residual[i] = lc.flux[i] - resampled[i];

    // Pooling points, rather than averaging a per-band r², gives a band with more points more
    // weight.
    pooled_obs.insert(pooled_obs.end(), lc.flux.begin(), lc.flux.end());
    pooled_model.insert(pooled_model.end(), resampled.begin(), resampled.end());
    write_two_columns(out_dir / ("LC_theoretical_" + bands[b] + ".csv"), "Phase", "Flux", grid, model);
    write_two_columns(out_dir / ("Residual_" + bands[b] + ".csv"), "Phase", "Residual", lc.phase, residual);
    models.push_back(model);
    residuals.push_back(std::move(residual));
  }
  result.r_squared = r_squared(pooled_obs, pooled_model);

  const std::span<const float> r1r2pot = evaluator.radius_potential();
  result.r1r2pot.assign(r1r2pot.begin(), r1r2pot.end());

  // Must come before the moves below, which take the vectors the figure reads. An empty path
  // stands for no PDF copy.
  draw_best_fit_figure(curves, bands, models, residuals, out_dir / "lc.png",
                       pdf_copy ? out_dir / "lc.pdf" : std::filesystem::path());
  result.models = std::move(models);
  result.residuals = std::move(residuals);
  return result;
}

}  // namespace cbfit
