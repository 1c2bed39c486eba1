/*
 * Measures how far the posterior's light curves scatter about the best fit and assembles the
 * panels of the residuals figure. Sample rows are picked by index, their parameter vectors packed
 * into one batch and evaluated together, and the percentiles then taken one grid point at a time.
 * The two steps meet in the list of spreads, and all lists passed between them are matched by band
 * index.
 */
#include "results/residuals.h"

#include <algorithm>

#include "fitting/stats.h"
#include "likelihood/batch_evaluator.h"
#include "plotting/best_fit_figure.h"
#include "plotting/residuals_figure.h"

namespace cbfit {

// Integer division spaces the picks: 10 rows with a count of 4 give rows 0, 2, 5 and 7. Beyond
// `count` rows the step is larger than one, so no row repeats.
std::vector<std::size_t> spread_rows(std::size_t rows, std::size_t count) {
  std::vector<std::size_t> chosen;
  const std::size_t n = std::min(rows, count);
  for (std::size_t k = 0; k < n; ++k) chosen.push_back(rows <= count ? k : (k * rows) / count);
  return chosen;
}

std::vector<ModelSpread> posterior_model_spread(std::span<const double> samples, std::size_t rows, std::size_t dim,
                                                const ParameterLayout& layout,
                                                const std::vector<ModelSession>& lc_sessions,
                                                std::span<const std::vector<double>> best_models, std::size_t draws) {
  std::vector<ModelSpread> spreads(lc_sessions.size());
  const std::vector<std::size_t> chosen = spread_rows(rows, draws);
  // Without samples each band still gets its entry, with empty limits, and no evaluator is built
  // for zero rows.
  if (chosen.empty()) return spreads;
  std::vector<double> positions;
  positions.reserve(chosen.size() * dim);
  for (const std::size_t r : chosen)
    positions.insert(positions.end(), samples.begin() + static_cast<std::ptrdiff_t>(r * dim),
                     samples.begin() + static_cast<std::ptrdiff_t>((r + 1) * dim));
  BatchEvaluator evaluator(layout, EvaluatorModels{&lc_sessions, nullptr, nullptr}, chosen.size());
  evaluator.set_positions(positions, chosen.size());
  std::vector<double> column(chosen.size());
  for (std::size_t b = 0; b < lc_sessions.size(); ++b) {
    const std::span<const float> curves = evaluator.model_curves(b);
    const std::vector<double>& best = best_models[b];
    const std::size_t grid = best.size();
    ModelSpread& spread = spreads[b];
    for (std::size_t g = 0; g < grid; ++g) {
      // A band's curves lie one sample after another, `grid` values each: with a grid of 200,
      // point 5 of sample 3 is at 605. The stride comes from the best-fit curve, which must
      // therefore have the model grid's length. Sorting scrambles `column`, but each grid point
      // refills it completely.
      for (std::size_t k = 0; k < chosen.size(); ++k) column[k] = static_cast<double>(curves[k * grid + g]) - best[g];
      std::sort(column.begin(), column.end());
      spread.lo.push_back(percentile_sorted(column, 16.0));
      spread.hi.push_back(percentile_sorted(column, 84.0));
    }
  }
  return spreads;
}

void write_residuals_figure(const std::vector<LightCurve>& curves, std::span<const std::string> bands,
                            std::span<const std::vector<double>> residuals, std::span<const ModelSpread> spreads,
                            std::span<const BandFit> fits, const std::filesystem::path& png_path) {
  std::vector<ResidualPanel> panels;
  for (std::size_t b = 0; b < curves.size(); ++b) {
    ResidualPanel p;
    p.band = bands[b];
    p.color = std::string(band_color(b));
    p.phase = curves[b].phase;
    p.residual = residuals[b];
    // Spreads may be fewer than the bands, and such a panel keeps empty limits. Names, residuals
    // and fits are indexed unconditionally, so they need an entry for each curve.
    if (b < spreads.size()) {
      p.spread_lo = spreads[b].lo;
      p.spread_hi = spreads[b].hi;
    }
    p.rms = fits[b].rms;
    p.reduced_chi2 = fits[b].reduced_chi2;
    panels.push_back(std::move(p));
  }
  draw_residuals_figure(panels, png_path);
}

}  // namespace cbfit
