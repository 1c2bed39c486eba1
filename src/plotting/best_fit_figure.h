#pragma once
// The best-fit figure "lc.png": every band's observed points with error bars and its model curve
// in the upper panel, its residuals in the lower one, each band in its own colour and shifted by its
// own offset, with wrap-around copies beyond phases 0 and 1 and one legend entry per band.
#include <array>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inputs/light_curve.h"

namespace cbfit {

// Draws the figure into `png_path`: per band, its light curve, its model curve on the model grid
// (`models[b]`) and its residuals at the observed phases (`residuals[b]`), named `bands[b]` in the
// legend; with a `pdf_path` also as a PDF file. Errors as draw_lc_figure.
void draw_best_fit_figure(const std::vector<LightCurve>& curves, std::span<const std::string> bands,
                          std::span<const std::vector<double>> models, std::span<const std::vector<double>> residuals,
                          const std::filesystem::path& png_path, const std::filesystem::path& pdf_path = {});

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
