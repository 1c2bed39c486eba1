#pragma once
// The residuals figure "lc_residuals.png": one panel per band, stacked, each on its own y scale,
// with the band's residuals from the best fit (observed flux - model, with the wrap-around copies
// of "lc.png" beyond phases 0 and 1), over them the spread of the posterior's model curves about
// the best fit as a translucent grey band with its edges (16 to 84 % at every model-grid phase)
// and a dashed zero line, and a title
// line per panel with the band, its points, the rms of the residuals and the reduced chi-square.
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "plotting/crop.h"

namespace cbfit {

struct ResidualPanel {
  std::string band;
  std::string color;             // a CSS colour keyword (colors.h)
  std::vector<double> phase;     // observed phases in [0, 1]
  std::vector<double> residual;  // flux - best-fit model, one per phase
  // On the 100 model-grid phases: the 16 and 84 % points of (posterior model - best-fit model);
  // both empty when there is no band to draw.
  std::vector<double> spread_lo, spread_hi;
  double rms = 0.0;
  double reduced_chi2 = 0.0;  // NaN: shown as "n/a"
};

// Size of one band's panel row and of the page around the rows, before cropping.
inline constexpr int kResidualsWidth = 3600;  // 12 inches at 300 dpi

// Draws the panels and returns the uncropped page. std::invalid_argument for no panel, sizes
// that disagree or an unknown colour; OutputError when the plotting library fails.
// Not thread-safe (PLplot): one figure at a time.
Raster render_residuals_figure(std::span<const ResidualPanel> panels);

// render_residuals_figure, cropped to the drawn content plus 0.1 inch, written to `png_path`
// one panel row at a time. Throws OutputError naming the file when it cannot be drawn or written.
void draw_residuals_figure(std::span<const ResidualPanel> panels, const std::filesystem::path& png_path);

}  // namespace cbfit
