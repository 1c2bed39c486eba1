#pragma once
// The best-fit products at the stage-2 median: the per-band model and residual tables, the figure
// "lc.png", the passband luminosities, r1, r2, pot and the goodness of fit r².
//
// Files go to `out_dir` (the working directory in a run): "LC_theoretical_<band>.csv" and
// "Residual_<band>.csv" band by band, then "lc.png". Main thread only; the sessions are on loan.
// Errors: ModelError from a model, OutputError naming a file that cannot be written.
#include <array>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "parameters/layout.h"
#include "inputs/light_curve.h"
#include "model/model_access.h"
#include "plotting/lc_figure.h"

namespace cbfit {

struct BestFit {
  std::vector<double> pblum_out;  // l1, l2 of every band, band by band
  std::vector<double> r1r2_out;   // r1, r2, pot
  double r_2 = 0.0;
};

[[nodiscard]] BestFit write_best_fit(std::span<const double> theta, const ParameterLayout& layout,
                                     const std::vector<LightCurve>& curves, const std::vector<ModelSession>& lc_sessions,
                                     const std::vector<ModelSession>& luminosity_sessions, const std::vector<std::string>& band_in,
                                     const std::filesystem::path& out_dir = ".");

// 1 - SS_res / SS_tot, SS_tot about the mean of y_true; IEEE division when SS_tot is 0.
[[nodiscard]] double r_squared(std::span<const double> y_true, std::span<const double> y_pred) noexcept;

// The colour of the band at position i: royalblue, darkorange, forestgreen, crimson, purple, gold,
// teal, pink, brown, gray, then again from the start.
[[nodiscard]] std::string_view band_color(std::size_t i) noexcept;

// Vertical offsets of the bands in the figure: 0 for the first; then each band's top lies half the
// mean flux range above the bottom of the band before it.
[[nodiscard]] std::vector<double> band_offsets(const std::vector<LightCurve>& curves);

// "<band> + <offset with three decimals and its own sign>", e.g. "SDSS_r + -0.123".
[[nodiscard]] std::string legend_label(std::string_view band, double offset);

// Wrap-around copies: the points with 0.8 <= x <= 1.0 at x - 1, then those with 0 <= x <= 0.2 at
// x + 1 (both windows include their ends).
struct XY {
  std::vector<double> x, y, err;
};
[[nodiscard]] XY wrap_copies(std::span<const double> x, std::span<const double> y, std::span<const double> err = {});

// The two wrap-around pieces of a model curve on the model grid: 20 phases from 0.8 to 1.0 drawn at
// phase - 1, and 20 from 0.0 to 0.2 drawn at phase + 1, fluxes linearly interpolated.
[[nodiscard]] std::array<XY, 2> model_wrap_pieces(std::span<const double> grid_flux);

}  // namespace cbfit
