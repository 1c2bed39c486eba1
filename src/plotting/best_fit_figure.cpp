/*
 * Builds the best-fit figure: observed light curves with their models in the upper panel and
 * residuals in the lower one. Each band gets a vertical offset from band_offsets, applied alike to
 * its data, model and residuals so that they stay together. Data and models are also repeated past
 * both ends of the phase range, which extends the view to -0.2 to 1.2. Everything is collected as
 * a list of series and handed to draw_lc_figure in a single call.
 */
#include "plotting/best_fit_figure.h"

#include <algorithm>
#include <array>
#include <utility>

#include "parameters/model_grid.h"
#include "plotting/lc_figure.h"
#include "util/number_text.h"

namespace cbfit {

std::string_view band_color(std::size_t i) noexcept {
  static constexpr std::array<std::string_view, 10> colors = {
      "royalblue", "darkorange", "forestgreen", "crimson", "purple", "gold", "teal", "pink", "brown", "gray"};
  // Colours repeat after ten bands, so band 10 has the colour of band 0.
  return colors[i % colors.size()];
}

// Stacks the curves downwards, with the first left in place. With two or more curves, each must
// hold at least one flux, since its minimum and maximum are read.
std::vector<double> band_offsets(const std::vector<LightCurve>& curves) {
  const std::size_t n = curves.size();
  std::vector<double> offsets(n, 0.0);
  if (n < 2) return offsets;
  std::vector<double> lo(n), hi(n);
  double range_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto [mn, mx] = std::minmax_element(curves[i].flux.begin(), curves[i].flux.end());
    lo[i] = *mn;
    hi[i] = *mx;
    range_sum += hi[i] - lo[i];
  }
  // The spacing is negative, so neighbours overlap by half the mean range instead of leaving a
  // gap. For curves spanning 0.8 to 1.0 and 0.6 to 1.0 the mean range is 0.3 and the spacing
  // -0.15. The second offset is then (0.8 - 1.0) + 0.15 = -0.05, which puts its top at 0.95, 0.15
  // above the first curve's bottom.
  const double spacing = -0.5 * (range_sum / static_cast<double>(n));
  for (std::size_t i = 1; i < n; ++i) offsets[i] = offsets[i - 1] + (lo[i - 1] - hi[i]) - spacing;
  return offsets;
}

std::string legend_label(std::string_view band, double offset) {
  return std::string(band) + " + " + fixed_text(offset, 3);
}

XY wrap_copies(std::span<const double> x, std::span<const double> y, std::span<const double> err) {
  XY out;
  auto take = [&](double lo, double hi, double shift) {
    for (std::size_t i = 0; i < x.size(); ++i) {
      // The negated test also skips a NaN phase. A point at 0.85 is copied to -0.15 and one at 0.1
      // to 1.1, while phases between 0.2 and 0.8 get no copy.
      if (!(x[i] >= lo && x[i] <= hi)) continue;
      out.x.push_back(x[i] + shift);
      out.y.push_back(y[i]);
      if (!err.empty()) out.err.push_back(err[i]);
    }
  };
  take(0.8, 1.0, -1.0);
  take(0.0, 0.2, +1.0);
  return out;
}

namespace {

// Linear interpolation on the model grid (numpy.interp semantics inside [0, 1]).
double interp_grid(std::span<const double> flux, double t) {
  if (t <= 0.0) return flux.front();
  if (t >= 1.0) return flux.back();
  // The cap at the last but one index keeps i + 1 inside the grid.
  std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(t * (kModelGridSize - 1)), kModelGridSize - 2);
  // Rounding in t * 99 can pick the cell next to the right one, so the guess is checked against
  // the actual grid phases and moved by one if needed. The early returns for t at or beyond 0 and
  // 1 keep this step inside the grid.
  if (t < grid_phase(i))
    --i;
  else if (t >= grid_phase(i + 1))
    ++i;
  const double x0 = grid_phase(i), x1 = grid_phase(i + 1);
  return flux[i] + (t - x0) / (x1 - x0) * (flux[i + 1] - flux[i]);
}

// numpy.linspace(a, b, n).
std::vector<double> linspace(double a, double b, std::size_t n) {
  std::vector<double> v(n);
  const double step = (b - a) / static_cast<double>(n - 1);
  for (std::size_t i = 0; i < n; ++i) v[i] = a + static_cast<double>(i) * step;
  v.back() = b;
  return v;
}

}  // namespace

std::array<XY, 2> model_wrap_pieces(std::span<const double> grid_flux) {
  std::array<XY, 2> pieces;
  // Each pair is a window's start and its shift: 0.8 to 1.0 moves to -0.2 to 0, and 0 to 0.2 moves
  // to 1 to 1.2. The 20 samples are 0.2/19 apart, off the model's own grid, hence the
  // interpolation.
  const std::array<std::pair<double, double>, 2> windows = {{{0.8, -1.0}, {0.0, +1.0}}};
  for (std::size_t p = 0; p < 2; ++p) {
    for (double t : linspace(windows[p].first, windows[p].first + 0.2, 20)) {
      pieces[p].x.push_back(t + windows[p].second);
      pieces[p].y.push_back(interp_grid(grid_flux, t));
    }
  }
  return pieces;
}

namespace {

std::vector<double> shifted(std::span<const double> v, double offset) {
  std::vector<double> out(v.begin(), v.end());
  for (double& x : out) x += offset;
  return out;
}

}  // namespace

void draw_best_fit_figure(const std::vector<LightCurve>& curves, std::span<const std::string> bands,
                          std::span<const std::vector<double>> models, std::span<const std::vector<double>> residuals,
                          const std::filesystem::path& png_path, const std::filesystem::path& pdf_path) {
  const std::vector<double> offsets = band_offsets(curves);
  std::vector<double> grid(kModelGridSize);
  for (std::size_t i = 0; i < kModelGridSize; ++i) grid[i] = grid_phase(i);

  std::vector<PlotSeries> series;
  // The number of models sets the number of bands drawn; curves, bands and residuals must be in
  // the same order and at least as long.
  for (std::size_t b = 0; b < models.size(); ++b) {
    const LightCurve& lc = curves[b];
    const std::string color(band_color(b));
    const double o = offsets[b];
    const std::vector<double>& model = models[b];
    const std::vector<double>& residual = residuals[b];
    series.push_back({SeriesKind::points_with_errors, Panel::upper, lc.phase, shifted(lc.flux, o), lc.err, color, ""});
    // Only this line carries the legend text, so a band is labelled once although it adds several
    // series.
    series.push_back({SeriesKind::line, Panel::upper, grid, shifted(model, o), {}, color, legend_label(bands[b], o)});
    const XY point_copies = wrap_copies(lc.phase, lc.flux, lc.err);
    if (!point_copies.x.empty())
      series.push_back({SeriesKind::points_with_errors, Panel::upper, point_copies.x, shifted(point_copies.y, o),
                        point_copies.err, color, ""});
    for (const XY& piece : model_wrap_pieces(shifted(model, o)))
      series.push_back({SeriesKind::line, Panel::upper, piece.x, piece.y, {}, color, ""});

    // Residuals take the band's offset too, so each band scatters around its own offset instead of
    // around zero.
    series.push_back({SeriesKind::points, Panel::lower, lc.phase, shifted(residual, o), {}, color, ""});
    const XY residual_copies = wrap_copies(lc.phase, residual);
    if (!residual_copies.x.empty())
      series.push_back(
          {SeriesKind::points, Panel::lower, residual_copies.x, shifted(residual_copies.y, o), {}, color, ""});
  }
  draw_lc_figure(series, png_path, 1, pdf_path);
}

}  // namespace cbfit
