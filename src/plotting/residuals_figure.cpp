/*
 * Draws stacked residual panels, one per band, either onto one whole page returned as a raster or
 * strip by strip into a cropped PNG. Both entry points validate the panels first and then share
 * the same drawing routine, which works in whole-page coordinates and skips whatever cannot reach
 * the rows the page keeps. For the PNG that routine runs twice over the strips: a pass without the
 * panels' contents finds the crop, then a full pass supplies the pixels. Layout comes from the
 * constants below, so page height, strip bounds and frames must keep using the same ones.
 */
#include "plotting/residuals_figure.h"

#include <plplot/plplot.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "plotting/axes_drawing.h"
#include "plotting/best_fit_figure.h"
#include "plotting/colors.h"
#include "plotting/plot_page.h"

namespace cbfit {
namespace {

using plotting_detail::Frame;
using plotting_detail::PlotPage;
using plotting_detail::RowRange;
using plotting_detail::StripPass;

constexpr double kDpi = 300;
constexpr double kRowInches = 1.9;
constexpr double kHeaderInches = 0.7;
constexpr double kFooterInches = 0.7;
constexpr double kLeft = 0.1, kRight = 0.97;  // fractions of the width
// With 570-pixel rows the gap is 125.4 pixels; the title test in draw_part allows 2 em, about 92
// pixels, above a frame.
constexpr double kRowGap = 0.22;              // fraction of a row, room for the title line
constexpr double kPhaseLo = -0.2, kPhaseHi = 1.2;
constexpr double kDotDiameterPt = 3.0;
constexpr double kTitlePt = 11;
constexpr double kZeroLinePt = 0.8;
constexpr double kSpreadEdgePt = 0.6;
// Pixels by which frame lines may stick out of a frame; a strip this close to a panel still draws
// it, so lines are not cut at a strip boundary.
constexpr double kLineReachPx = 10;
// Colour map entries from 2 up, since 0 is the background and 1 the black used for text.
constexpr int kBandColor = 2;
constexpr int kZeroColor = 3;
constexpr std::size_t kGridSize = 100;

// One band gives 0.7 + 0.7 + 1.9 = 3.3 inches, about 990 pixels.
int page_height(std::size_t rows) {
  return static_cast<int>((kHeaderInches + kFooterInches + kRowInches * static_cast<double>(rows)) * kDpi);
}

// Runs before any page exists. The spread must match the grid size because spread_polygon pairs
// values with phases by index, and css_color is called here only so that a bad colour throws
// early.
void check(std::span<const ResidualPanel> panels) {
  if (panels.empty()) throw std::invalid_argument("residuals figure: no band");
  for (const ResidualPanel& p : panels) {
    if (p.phase.size() != p.residual.size())
      throw std::invalid_argument("residuals figure: band \"" + p.band + "\": phases and residuals differ in length");
    if (p.spread_lo.size() != p.spread_hi.size() || (!p.spread_lo.empty() && p.spread_lo.size() != kGridSize))
      throw std::invalid_argument("residuals figure: band \"" + p.band + "\": the spread needs 100 values per side");
    (void)css_color(p.color);
  }
}

// A panel's y range: its residuals and its spread, with a margin; symmetric enough to show 0.
std::pair<double, double> y_range(const ResidualPanel& p) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  const auto add = [&](double v) {
    // NaN and infinite values are left out, as one of them would spoil the scale of the whole
    // panel.
    if (!std::isfinite(v)) return;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  };
  for (const double v : p.residual) add(v);
  for (const double v : p.spread_lo) add(v);
  for (const double v : p.spread_hi) add(v);
  // Adding zero keeps the zero line in view and leaves finite limits even when there are no
  // residuals.
  add(0.0);
  // Reached when every finite value is zero; a window of no height could not be mapped to pixels.
  if (!(hi > lo)) return {-0.001, 0.001};
  // Values from -0.01 to 0.04 give a margin of 0.004 and a range of -0.014 to 0.044.
  const double margin = 0.08 * (hi - lo);
  return {lo - margin, hi + margin};
}

std::string number_text(const char* format, double v) {
  char text[64];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

std::string panel_title(const ResidualPanel& p) {
  const std::string chi = std::isfinite(p.reduced_chi2) ? number_text("%.3f", p.reduced_chi2) : "n/a";
  // In PLplot's escapes #gx is a Greek chi, #u raises the 2 and #d returns to the baseline.
  return p.band + "   (" + std::to_string(p.phase.size()) + " points)   rms = " + number_text("%.3g", p.rms) +
         "   reduced #gx#u2#d = " + chi;
}

// The spread as a closed polygon over the phases -0.2 .. 1.2 (the grid with its wrap-around
// pieces).
void spread_polygon(const ResidualPanel& p, std::vector<double>& x, std::vector<double>& y) {
  std::vector<double> grid(kGridSize);
  // Dividing by 99 puts the first grid phase at 0 and the last at exactly 1.
  for (std::size_t i = 0; i < kGridSize; ++i) grid[i] = static_cast<double>(i) / static_cast<double>(kGridSize - 1);
  const auto lo_pieces = model_wrap_pieces(p.spread_lo);
  const auto hi_pieces = model_wrap_pieces(p.spread_hi);
  // Upper edge left to right: the piece before 0, the grid, the piece after 1.
  std::vector<double> ux(lo_pieces[0].x), uy(hi_pieces[0].y), ly(lo_pieces[0].y);
  ux.insert(ux.end(), grid.begin(), grid.end());
  uy.insert(uy.end(), p.spread_hi.begin(), p.spread_hi.end());
  ly.insert(ly.end(), p.spread_lo.begin(), p.spread_lo.end());
  ux.insert(ux.end(), lo_pieces[1].x.begin(), lo_pieces[1].x.end());
  uy.insert(uy.end(), hi_pieces[1].y.begin(), hi_pieces[1].y.end());
  ly.insert(ly.end(), lo_pieces[1].y.begin(), lo_pieces[1].y.end());
  x = ux;
  y = uy;
  // The lower edge is appended right to left to close the outline. Both edges have equal length,
  // so the first half of the result is the upper edge and the second the lower, which draw_inside
  // relies on.
  for (std::size_t i = ux.size(); i-- > 0;) {
    x.push_back(ux[i]);
    y.push_back(ly[i]);
  }
}

// The points first, then over them the spread (grey, translucent, with its edges) and the zero
// line, so that the spread shows also over tens of thousands of points.
void draw_inside(PlotPage& page, const Frame& frame, const ResidualPanel& p) {
  const Rgb color = css_color(p.color);
  const XY copies = wrap_copies(p.phase, p.residual);
  // The radius is 6.25 pixels: 3 points at 300 dpi are 12.5 pixels across.
  page.stamp_dots(frame, p.phase, p.residual, page.px(kDotDiameterPt) / 2, color);
  page.stamp_dots(frame, copies.x, copies.y, page.px(kDotDiameterPt) / 2, color);
  // The dots take the frame directly, but the PLplot calls below need its viewport and window made
  // current.
  page.use_frame(frame);
  if (!p.spread_lo.empty()) {
    std::vector<double> x, y;
    spread_polygon(p, x, y);
    page.set_color(kBandColor, Rgb{0, 0, 0}, 0.3);
    plfill(static_cast<PLINT>(x.size()), x.data(), y.data());
    page.set_color(kBandColor, Rgb{0, 0, 0}, 0.8);
    plwidth(page.px(kSpreadEdgePt));
    // Stroking the halves separately leaves out the vertical sides that close the polygon at its
    // ends.
    const std::size_t half = x.size() / 2;
    plline(static_cast<PLINT>(half), x.data(), y.data());
    plline(static_cast<PLINT>(x.size() - half), x.data() + half, y.data() + half);
  }
  page.set_color(kZeroColor, Rgb{90, 90, 90});
  plwidth(page.px(kZeroLinePt));
  // Lengths in micrometres: 3 points become 4410 and 2 points 2940.
  const PLINT mark = page.dash_um(3.0), space = page.dash_um(2.0);
  plstyl(1, &mark, &space);
  const double zx[2] = {kPhaseLo, kPhaseHi}, zy[2] = {0.0, 0.0};
  plline(2, zx, zy);
  // Back to solid lines, since draw_frame follows on the same stream and would otherwise inherit
  // the dashes.
  plstyl(0, nullptr, nullptr);
}

void draw_part(PlotPage& page, StripPass pass, std::span<const ResidualPanel> panels) {
  using namespace plotting_detail;
  const RowRange rows = page.rows();
  const double w = page.width();
  const double row = kRowInches * kDpi;
  const double top0 = kHeaderInches * kDpi;
  const double em = page.px(kTitlePt);
  const AxisTicks x_ticks = nice_ticks(kPhaseLo, kPhaseHi, 8);
  Frame last{};
  for (std::size_t b = 0; b < panels.size(); ++b) {
    const ResidualPanel& p = panels[b];
    const auto [lo, hi] = y_range(p);
    const double top = top0 + static_cast<double>(b) * row;
    const Frame frame{kLeft * w, top, kRight * w, top + row * (1 - kRowGap), kPhaseLo, kPhaseHi, lo, hi};
    // Set before the skip below, so that the strip under the last panel still knows where the
    // phase axis belongs.
    last = frame;
    const AxisTicks y_ticks = nice_ticks(lo, hi, 5);
    const TickLabels y_labels = make_tick_labels(page, y_ticks, lo, hi, frame.bottom - frame.top, false);
    // Vertical allowance for labels and title outside the frame. The larger of the two needs
    // counts, plus 2 em to spare; a strip beyond it has nothing of this panel to draw.
    const double reach = std::max(2 * y_labels.depth, 2 * em) + 2 * em;
    if (!rows.meets(frame.top - reach, frame.bottom + reach)) continue;
    const bool panel_here = rows.meets(frame.top - kLineReachPx, frame.bottom + kLineReachPx);
    // The outline pass can omit the contents because they stay inside the frame, which is drawn in
    // both passes and so fixes the crop.
    if (panel_here && pass == StripPass::full) draw_inside(page, frame, p);
    if (panel_here) draw_frame(page, frame, x_ticks, y_ticks, AxisStyle{.minor_ticks = true});
    draw_y_tick_labels(page, frame, y_labels);
    draw_y_label(page, frame, y_labels.depth, "Residual");
    // A strip boundary can run through a title, so both neighbouring strips draw it and each keeps
    // its own rows.
    if (rows.meets(frame.top - 2 * em, frame.top)) {
      page.use_page_pixels();
      plschr(page.char_mm(kTitlePt), 1.0);
      plcol0(1);
      // Frame coordinates grow downwards and this window upwards, hence the subtraction from the
      // full page height, not the strip's.
      plptex(frame.left, page.height() - (frame.top - 0.75 * em), 1, 0, 0.0, panel_title(p).c_str());
    }
  }
  if (rows.meets(last.bottom - kLineReachPx, page.height())) {
    const TickLabels x_labels = make_tick_labels(page, x_ticks, kPhaseLo, kPhaseHi, last.right - last.left, true);
    draw_x_tick_labels(page, last, x_labels);
    draw_x_label(page, last, x_labels.depth, "Phase");
  }
  if (rows.meets(0, top0)) {
    page.use_page_pixels();
    plschr(page.char_mm(kTitlePt), 1.0);
    plcol0(1);
    plptex(w / 2, page.height() - 0.35 * top0, 1, 0, 0.5,
           "Residuals from the best fit; grey: 16-84 % of the posterior's model curves about it");
  }
}

}  // namespace

Raster render_residuals_figure(std::span<const ResidualPanel> panels) {
  check(panels);
  PlotPage page(kResidualsWidth, page_height(panels.size()), kDpi);
  draw_part(page, StripPass::full, panels);
  return page.finish();
}

void draw_residuals_figure(std::span<const ResidualPanel> panels, const std::filesystem::path& png_path) {
  check(panels);
  const double row = kRowInches * kDpi, top0 = kHeaderInches * kDpi;
  const int height = page_height(panels.size());
  std::vector<int> bounds{0};
  // Each cut falls midway in the gap below a panel. One panel ends at 654.6 and is cut at 717; a
  // second is cut at 1287. The final strip holds the footer.
  for (std::size_t k = 1; k <= panels.size(); ++k)
    bounds.push_back(static_cast<int>(top0 + static_cast<double>(k) * row - row * kRowGap / 2));
  bounds.push_back(height);
  plotting_detail::write_figure_in_strips(png_path, static_cast<int>(0.1 * kDpi), kResidualsWidth, height, kDpi, bounds,
                                          [&](PlotPage& page, StripPass pass) { draw_part(page, pass, panels); });
}

}  // namespace cbfit
