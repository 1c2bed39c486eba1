/*
 * Draws a two-panel figure over phase, fluxes above and residuals below, as a page of pixels, a
 * PNG file or a PNG with a matching PDF. Pixels and PDF both come from draw_lc_page, which settles
 * the y ranges, builds a Frame per panel, draws the series into them and then puts ticks, labels,
 * legend and title on top. render_lc_figure checks the series before it creates a page, and the
 * drawing code indexes their arrays relying on that. Colours live in numbered entries of PLplot's
 * colour table, so an entry must be set before the call that draws with it.
 */
#include "plotting/lc_figure.h"

#include <plplot/plplot.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "plotting/axes_drawing.h"
#include "plotting/colors.h"
#include "plotting/plot_page.h"
#include "util/errors.h"

namespace cbfit {
namespace {

using plotting_detail::Frame;
using plotting_detail::PlotPage;

constexpr double kDpi = 300;
// One full cycle plus 0.2 of phase on either side; both frames use this x range whatever the data
// hold.
constexpr double kPhaseLo = -0.2, kPhaseHi = 1.2;
// Panel placement on the page, as fractions of its width and height from the top left.
constexpr double kLeft = 0.125, kRight = 0.9, kTop = 0.12, kBottom = 0.89;
constexpr double kMarginFraction = 0.05;  // y range margin on each side
constexpr double kDotDiameterPt = 3.0;    // a "." marker of size 4 with its edge
constexpr double kErrorBarPt = 1.0;
constexpr double kLinePt = 2.0;
constexpr double kLegendPt = 10.0;
constexpr int kSeriesColor = 2;  // cmap0 entry used while drawing a series
constexpr int kLegendFrameColor = 3;
// Labelled series take consecutive entries from here up (4, 5, 6 for three labels), because
// pllegend draws all its lines in one call and cannot share the single entry that draw_series
// keeps resetting.
constexpr int kFirstLegendColor = 4;

// Starts inverted, so the first finite value sets both ends, and lo > hi afterwards means that no
// finite value was added.
struct Range {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  void add(double v) {
    if (!std::isfinite(v)) return;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
};

// The lengths must agree because later loops run over one array and index the others without a
// bounds test. err is compared for points_with_errors alone, the one kind for which it is read.
void check(const PlotSeries& s) {
  if (s.x.size() != s.y.size()) {
    throw std::invalid_argument("plot series \"" + s.label + "\": x and y differ in length");
  }
  if (s.kind == SeriesKind::points_with_errors && s.err.size() != s.y.size()) {
    throw std::invalid_argument("plot series \"" + s.label + "\": y and err differ in length");
  }
  (void)css_color(s.color);
}

// Each panel's y range: everything it holds, error bars included, plus a margin.
std::pair<double, double> y_range(std::span<const PlotSeries> series, Panel panel) {
  Range r;
  for (const PlotSeries& s : series) {
    if (s.panel != panel) continue;
    for (std::size_t i = 0; i < s.y.size(); ++i) {
      const double e = s.kind == SeriesKind::points_with_errors ? std::abs(s.err[i]) : 0.0;
      // With an infinite or NaN error both ends are non-finite and Range drops them, so such a
      // point does not affect the range.
      r.add(s.y[i] - e);
      r.add(s.y[i] + e);
    }
  }
  // An empty panel still needs a range of non-zero width to map onto the page.
  if (r.lo > r.hi) return {0.0, 1.0};
  if (r.lo == r.hi) {
    // Equal values are widened by 5 % of their size, so 2 gives 1.9 to 2.1; at 0 that would be no
    // width at all, hence the fixed 0.5.
    const double d = r.lo == 0 ? 0.5 : 0.05 * std::abs(r.lo);
    return {r.lo - d, r.hi + d};
  }
  // Values from 0 to 10 give a margin of 0.5 and a range of -0.5 to 10.5.
  const double m = kMarginFraction * (r.hi - r.lo);
  return {r.lo - m, r.hi + m};
}

// Series of more points than this are drawn without a path per point (PlotPage::stamp_dots,
// stamp_error_bars), which at 100,000 points takes a tenth of the time and looks the same; the
// usual light curves of a few thousand points keep their paths.
constexpr std::size_t kDenseSeries = 20000;

// Draws one series in data coordinates of its panel's frame: a line as a single stroke, points as
// dots, with any error bars put down first so that the dots lie over them.
void draw_series(PlotPage& page, const Frame& frame, const PlotSeries& s) {
  const Rgb color = css_color(s.color);
  page.use_frame(frame);
  // The same entry is overwritten for each series, which works because a series is finished before
  // the next one starts.
  page.set_color(kSeriesColor, color);
  const auto n = static_cast<PLINT>(s.x.size());
  if (n == 0) return;
  if (s.kind == SeriesKind::line) {
    plwidth(page.px(kLinePt));
    plline(n, s.x.data(), s.y.data());
    return;
  }
  const bool dense = s.x.size() > kDenseSeries;
  if (s.kind == SeriesKind::points_with_errors) {
    std::vector<double> lo(s.y.size()), hi(s.y.size());
    for (std::size_t i = 0; i < s.y.size(); ++i) {
      // The absolute value keeps lo below hi for a negative error, matching what y_range made room
      // for.
      lo[i] = s.y[i] - std::abs(s.err[i]);
      hi[i] = s.y[i] + std::abs(s.err[i]);
    }
    if (dense) {
      page.stamp_error_bars(frame, s.x, lo, hi, page.px(kErrorBarPt), color);
      page.stamp_dots(frame, s.x, s.y, page.px(kDotDiameterPt) / 2, color);
      return;
    }
    plwidth(page.px(kErrorBarPt));
    plsmin(0, 0);  // error bars take their cap length from the minor tick length
    plerry(n, s.x.data(), lo.data(), hi.data());
    // The minor tick length is global PLplot state; left at 0 it would also remove the minor ticks
    // of whatever is drawn later.
    plsmin(page.mm(plotting_detail::kMinorTickPt), 1.0);
  }
  if (dense)
    page.stamp_dots(frame, s.x, s.y, page.px(kDotDiameterPt) / 2, color);
  else
    page.draw_dots(frame, s.x, s.y, page.px(kDotDiameterPt) / 2, color, 1.0);
}

// The corner of the upper panel where a box of the legend's estimated size covers the fewest
// drawn points; upper right wins ties.
PLINT legend_position(const PlotPage& page, const Frame& frame, std::span<const PlotSeries> series,
                      std::span<const std::string> labels) {
  double widest = 0;
  for (const std::string& l : labels) widest = std::max(widest, page.text_width(l, kLegendPt));
  const double em = page.px(kLegendPt);
  // The box is an estimate made before pllegend runs: the text plus 5 em of width, and 2 em of
  // height per label plus 1, so three labels give 7 em.
  const double w = widest + 5 * em;
  const double h = (2.0 * static_cast<double>(labels.size()) + 1.0) * em;
  const double inset = 0.02 * (frame.right - frame.left);
  constexpr std::array<PLINT, 4> kCorners{PL_POSITION_TOP | PL_POSITION_RIGHT, PL_POSITION_TOP | PL_POSITION_LEFT,
                                          PL_POSITION_BOTTOM | PL_POSITION_LEFT,
                                          PL_POSITION_BOTTOM | PL_POSITION_RIGHT};
  PLINT best = kCorners[0];
  std::size_t fewest = std::numeric_limits<std::size_t>::max();
  for (const PLINT corner : kCorners) {
    const bool right = (corner & PL_POSITION_RIGHT) != 0;
    const bool top = (corner & PL_POSITION_TOP) != 0;
    const double x0 = right ? frame.right - inset - w : frame.left + inset;
    // Page y grows downwards, so the top corners start at frame.top and the bottom ones are
    // measured up from frame.bottom.
    const double y0 = top ? frame.top + inset : frame.bottom - inset - h;
    std::size_t covered = 0;
    for (const PlotSeries& s : series) {
      if (s.panel != Panel::upper) continue;
      for (std::size_t i = 0; i < s.x.size(); ++i) {
        const double px = frame.px(s.x[i]);
        const double py = frame.py(s.y[i]);
        // The whole && chain is the condition of ?:, so a point adds 1 only when it is inside on
        // both axes. Line series count by their vertices.
        covered += px >= x0 && px <= x0 + w && py >= y0 && py <= y0 + h ? 1 : 0;
      }
    }
    // Strictly fewer, so on a tie the corner earlier in kCorners stays.
    if (covered < fewest) {
      fewest = covered;
      best = corner;
    }
  }
  return best;
}

// Lists the labelled series of both panels in the upper frame, each with a line sample in its own
// colour, even those drawn as points.
void draw_legend(const PlotPage& page, const Frame& frame, std::span<const PlotSeries> series) {
  std::vector<std::string> texts;
  std::vector<PLINT> colors;
  for (const PlotSeries& s : series) {
    if (s.label.empty()) continue;
    const auto index = static_cast<PLINT>(kFirstLegendColor + texts.size());
    page.set_color(index, css_color(s.color));
    texts.push_back(plotting_detail::plplot_literal(s.label));
    colors.push_back(index);
  }
  if (texts.empty()) return;
  const auto n = static_cast<PLINT>(texts.size());
  // The escaped texts are passed on, so the measured width belongs to the strings that pllegend
  // will draw.
  const PLINT position = PL_POSITION_INSIDE | legend_position(page, frame, series, texts);
  page.set_color(kLegendFrameColor, Rgb{204, 204, 204});
  plcol0(1);
  page.use_frame(frame);
  plschr(page.char_mm(kLegendPt), 1.0);
  plwidth(page.px(plotting_detail::kFrameWidthPt));
  std::vector<const char*> text_ptrs, symbols(texts.size(), "");
  // These pointers refer into texts, which must not change until pllegend has returned.
  for (const std::string& t : texts) text_ptrs.push_back(t.c_str());
  const std::vector<PLINT> opt(texts.size(), PL_LEGEND_LINE);
  const std::vector<PLINT> text_colors(texts.size(), 1);
  const std::vector<PLINT> zero_ints(texts.size(), 0);
  const std::vector<PLINT> line_styles(texts.size(), 1);
  const std::vector<PLFLT> line_widths(texts.size(), page.px(kLinePt));
  const std::vector<PLFLT> ones(texts.size(), 1.0);
  PLFLT width = 0, height = 0;
  // Every entry is of the line kind, so the box and symbol arrays are mere fillers for the
  // argument list. The text spacing of 2.0 corresponds to the 2 em per label that legend_position
  // assumes.
  pllegend(&width, &height, PL_LEGEND_BACKGROUND | PL_LEGEND_BOUNDING_BOX, position, 0.02, 0.03, 0.05, 0,
           kLegendFrameColor, 1, 0, 0, n, opt.data(), 1.0, 1.0, 2.0, 0.0, text_colors.data(), text_ptrs.data(),
           zero_ints.data(), zero_ints.data(), ones.data(), ones.data(), colors.data(), line_styles.data(),
           line_widths.data(), colors.data(), ones.data(), zero_ints.data(), symbols.data());
}

// Draws the whole figure onto `page` (a whole page of kLcFigureWidth x kLcFigureHeight).
void draw_lc_page(PlotPage& page, std::span<const PlotSeries> series, const LcFigureExtras& extras) {
  const double w = kLcFigureWidth, h = kLcFigureHeight;
  const double top = kTop * h, bottom = kBottom * h;
  // The upper panel gets three quarters of the height and the lower one a quarter, sharing this
  // edge: 0.89 - 0.77 / 4 puts it at 0.6975 of the page height.
  const double junction = bottom - (bottom - top) / 4;
  const auto [upper_lo, upper_hi] = y_range(series, Panel::upper);
  // A range given by the caller is used as it stands, without the margin that y_range adds.
  const auto [lower_lo, lower_hi] = extras.lower_y_range ? *extras.lower_y_range : y_range(series, Panel::lower);
  const Frame upper{kLeft * w, top, kRight * w, junction, kPhaseLo, kPhaseHi, upper_lo, upper_hi};
  const Frame lower{kLeft * w, junction, kRight * w, bottom, kPhaseLo, kPhaseHi, lower_lo, lower_hi};

  // Series go first so that the frames and ticks drawn below stay visible over them.
  for (const PlotSeries& s : series) draw_series(page, s.panel == Panel::upper ? upper : lower, s);

  using namespace plotting_detail;
  const AxisTicks x_ticks = nice_ticks(kPhaseLo, kPhaseHi, 8);
  const AxisTicks upper_ticks = nice_ticks(upper_lo, upper_hi, 7);
  const AxisTicks lower_ticks = nice_ticks(lower_lo, lower_hi, 4);
  const AxisStyle style{.minor_ticks = true};
  draw_frame(page, upper, x_ticks, upper_ticks, style);
  draw_frame(page, lower, x_ticks, lower_ticks, style);

  TickLabels x_labels = make_tick_labels(page, x_ticks, kPhaseLo, kPhaseHi, lower.right - lower.left, true);
  TickLabels upper_labels = make_tick_labels(page, upper_ticks, upper_lo, upper_hi, upper.bottom - upper.top, false);
  TickLabels lower_labels = make_tick_labels(page, lower_ticks, lower_lo, lower_hi, lower.bottom - lower.top, false);
  // Where the panels meet, a label of each would overlap: keep the lower panel's, drop the
  // upper panel's label that sits close to the shared edge.
  const double near = 0.8 * page.px(kTickLabelPt);
  // Going backwards means an erase shifts only entries already looked at. Values and texts are
  // parallel lists and must lose the same index.
  for (std::size_t i = upper_labels.values.size(); i-- > 0;) {
    if (upper.py(upper_labels.values[i]) > junction - near) {
      upper_labels.values.erase(upper_labels.values.begin() + static_cast<std::ptrdiff_t>(i));
      upper_labels.texts.erase(upper_labels.texts.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  for (std::size_t i = lower_labels.values.size(); i-- > 0;) {
    // The lower panel's limit is half as wide, 0.4 of the label size against 0.8, so its labels
    // survive closer to the edge.
    if (lower.py(lower_labels.values[i]) < junction + 0.5 * near) {
      lower_labels.values.erase(lower_labels.values.begin() + static_cast<std::ptrdiff_t>(i));
      lower_labels.texts.erase(lower_labels.texts.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  // Only the lower frame gets phase labels, since both panels share the x axis.
  draw_x_tick_labels(page, lower, x_labels);
  draw_y_tick_labels(page, upper, upper_labels);
  draw_y_tick_labels(page, lower, lower_labels);
  // Taking the larger depth for both panels lines up "Flux" and "Residual" in one column, clear of
  // the wider tick labels.
  const double y_depth = std::max(upper_labels.depth, lower_labels.depth);
  draw_x_label(page, lower, x_labels.depth, "Phase");
  draw_y_label(page, upper, y_depth, "Flux");
  draw_y_label(page, lower, y_depth, "Residual");
  // Comes after the series because the legend's filled background hides whatever lies under it.
  draw_legend(page, upper, series);
  if (!extras.title.empty()) {
    // An axis label placed above the upper frame: centred, two lines' height over it.
    Frame above = upper;
    // The label is placed from the frame's bottom edge, so that edge is moved to the top of the
    // upper panel and the negative depth lifts the text above it.
    above.bottom = upper.top;
    draw_x_label(page, above, -2.2 * page.px(kAxisLabelPt), extras.title);
  }
}

}  // namespace

Raster render_lc_figure(std::span<const PlotSeries> series) { return render_lc_figure(series, LcFigureExtras{}); }

Raster render_lc_figure(std::span<const PlotSeries> series, const LcFigureExtras& extras) {
  for (const PlotSeries& s : series) check(s);
  PlotPage page(kLcFigureWidth, kLcFigureHeight, kDpi);
  draw_lc_page(page, series, extras);
  return page.finish();
}

// Averages each shrink x shrink block into one pixel, channel by channel. Columns and rows that do
// not fill a block are dropped: 1000 pixels shrunk by 3 give 333.
Raster shrink_raster(const Raster& page, int shrink) {
  if (shrink < 1) throw std::invalid_argument("shrink_raster: the factor must be at least 1");
  if (shrink == 1) return page;
  Raster out;
  out.width = page.width / shrink;
  out.height = page.height / shrink;
  out.pixels.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height));
  const auto block = static_cast<std::uint32_t>(shrink * shrink);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      std::array<std::uint32_t, 4> sum{};
      for (int dy = 0; dy < shrink; ++dy)
        for (int dx = 0; dx < shrink; ++dx) {
          const std::uint32_t px =
              page.pixels[static_cast<std::size_t>(y * shrink + dy) * static_cast<std::size_t>(page.width) +
                          static_cast<std::size_t>(x * shrink + dx)];
          for (std::size_t c = 0; c < 4; ++c) sum[c] += (px >> (8 * c)) & 0xFFu;
        }
      std::uint32_t px = 0;
      // Adding half a block rounds to nearest: for shrink 2, channel values 255, 255, 0, 0 sum to
      // 510 and give 512 / 4 = 128. The result cannot exceed 255, so no channel spills into its
      // neighbour.
      for (std::size_t c = 0; c < 4; ++c) px |= ((sum[c] + block / 2) / block) << (8 * c);
      out.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(out.width) + static_cast<std::size_t>(x)] = px;
    }
  return out;
}

void draw_lc_figure(std::span<const PlotSeries> series, const std::filesystem::path& png_path, int shrink,
                    const std::filesystem::path& pdf_path) {
  // The margin is 0.1 inch of the full page, 30 pixels at 300 dpi, divided by shrink because the
  // box is found on the reduced image; shrink 2 leaves 15.
  const PixelBox box = plotting_detail::write_figure(png_path, static_cast<int>(0.1 * kDpi) / shrink,
                                                     [&] { return shrink_raster(render_lc_figure(series), shrink); });
  if (pdf_path.empty()) return;
  // The box came back in reduced pixels, while the PDF page is laid out at full size, so it is
  // scaled up again: an edge at 15 becomes 30 for shrink 2.
  const PixelBox page_box{box.x0 * shrink, box.y0 * shrink, box.x1 * shrink, box.y1 * shrink};
  plotting_detail::write_vector_figure(pdf_path, kLcFigureWidth, kLcFigureHeight, kDpi, page_box,
                                       [&](PlotPage& page) { draw_lc_page(page, series, LcFigureExtras{}); });
}

void draw_lc_figure(std::span<const PlotSeries> series, const std::filesystem::path& png_path,
                    const LcFigureExtras& extras) {
  // No reduction here, so the margin stays at the full 30 pixels.
  plotting_detail::write_figure(png_path, static_cast<int>(0.1 * kDpi),
                                [&] { return render_lc_figure(series, extras); });
}

}  // namespace cbfit
