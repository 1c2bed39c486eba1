#pragma once
// The residuals figure "lc_residuals.png" of a run: per band, the residuals at the best fit and
// the spread of the posterior's model curves about the best-fit curve.
//
// The spread comes from `draws` stored stage-2 samples taken at fixed, evenly spaced rows (no
// random draw, so the run's random stream is untouched and a run is repeatable), evaluated
// through the batch evaluator: at every model-grid phase, the 16th and 84th percentiles of
// (sample's model - best-fit model).
// Main thread only; the sessions are on loan. Errors: ModelError from a model, OutputError
// naming the figure when it cannot be drawn or written.
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "inputs/light_curve.h"
#include "model/model_session.h"
#include "parameters/layout.h"
#include "results/run_summary.h"

namespace cbfit {

inline constexpr std::size_t kSpreadDraws = 100;

// Rows (k * rows) / count for k = 0 .. count - 1; every row when there are no more than count.
[[nodiscard]] std::vector<std::size_t> spread_rows(std::size_t rows, std::size_t count);

struct ModelSpread {
  std::vector<double> lo, hi;  // on the model grid
};

// Per band, the spread of the models of the chosen rows of `samples` (rows x dim, row-major)
// about `best_models[b]` (the best fit's curve on the model grid). No samples: empty spreads.
[[nodiscard]] std::vector<ModelSpread> posterior_model_spread(std::span<const double> samples, std::size_t rows,
                                                              std::size_t dim, const ParameterLayout& layout,
                                                              const std::vector<ModelSession>& lc_sessions,
                                                              std::span<const std::vector<double>> best_models,
                                                              std::size_t draws = kSpreadDraws);

void write_residuals_figure(const std::vector<LightCurve>& curves, std::span<const std::string> bands,
                            std::span<const std::vector<double>> residuals, std::span<const ModelSpread> spreads,
                            std::span<const BandFit> fits, const std::filesystem::path& png_path);

}  // namespace cbfit
