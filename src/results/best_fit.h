#pragma once
// The best-fit products at the stage-2 median: the per-band model and residual tables, the figure
// "lc.png", the passband luminosities, r1, r2, pot and the goodness of fit r².
//
// Files go to `out_dir` (the working directory in a run): "LC_theoretical_<band>.csv" and
// "Residual_<band>.csv" band by band, then "lc.png" (plotting/best_fit_figure.h) and, with
// `pdf_copy`, "lc.pdf". Main thread
// only; the sessions are on loan.
// Errors: ModelError from a model, OutputError naming a file that cannot be written.
#include <array>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inputs/light_curve.h"
#include "model/model_session.h"
#include "parameters/layout.h"

namespace cbfit {

struct BestFit {
  std::vector<double> luminosities;  // l1, l2 of every band, band by band
  std::vector<double> r1r2pot;       // r1, r2, pot
  double r_squared = 0.0;
  std::vector<std::vector<double>> models;     // per band, the model curve on the model grid
  std::vector<std::vector<double>> residuals;  // per band, flux - model at the observed phases
};

[[nodiscard]] BestFit write_best_fit(std::span<const double> theta, const ParameterLayout& layout,
                                     const std::vector<LightCurve>& curves,
                                     const std::vector<ModelSession>& lc_sessions,
                                     const std::vector<ModelSession>& luminosity_sessions,
                                     const ModelSession& radius_session, const std::vector<std::string>& bands,
                                     const std::filesystem::path& out_dir = ".", bool pdf_copy = false);

// 1 - SS_res / SS_tot, SS_tot about the mean of y_true; IEEE division when SS_tot is 0.
[[nodiscard]] double r_squared(std::span<const double> y_true, std::span<const double> y_pred) noexcept;

}  // namespace cbfit
