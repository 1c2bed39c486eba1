#include "plotting/corner_plot.h"

#include <plplot/plplot.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

#include "plotting/axes_drawing.h"
#include "plotting/corner_stats.h"
#include "plotting/plot_page.h"
#include "util/errors.h"

namespace cbfit {
namespace {

using plotting_detail::AxisStyle;
using plotting_detail::Frame;
using plotting_detail::PlotPage;
using plotting_detail::RowRange;
using plotting_detail::TickLabels;

constexpr double kDpi = 300;
constexpr double kPanelInch = 2.0;
constexpr double kGapFraction = 0.05;  // space between panels, of a panel's size
constexpr double kLeftInch = 1.8, kBottomInch = 1.8, kTopInch = 0.8, kRightInch = 0.4;
constexpr std::size_t kBins = 20;
constexpr int kMaxTicks = 5;
constexpr double kTitlePt = 12;
constexpr double kHistLinePt = 1.2;
constexpr double kContourPt = 1.0;
constexpr double kDotRadiusPt = 1.0;
constexpr double kDotAlpha = 0.1;
constexpr double kDashOnPt = 4.0, kDashOffPt = 2.0;
constexpr double kTruthPt = 1.2;
constexpr int kTruthColor = 2;
const Rgb kTruthRgb{70, 130, 180};  // steelblue, as corner.py marks truths

// One column: its finite values (sorted) and the range its axes span.
struct Column {
  std::vector<double> sorted;
  double lo = 0, hi = 1;
  AxisTicks ticks;
};

Column make_column(std::span<const double> samples, std::size_t n, std::size_t dim, std::size_t c) {
  Column col;
  for (std::size_t r = 0; r < n; ++r) {
    const double v = samples[r * dim + c];
    if (std::isfinite(v)) col.sorted.push_back(v);
  }
  std::sort(col.sorted.begin(), col.sorted.end());
  if (!col.sorted.empty()) {
    col.lo = col.sorted.front();
    col.hi = col.sorted.back();
    if (!(col.hi > col.lo)) {
      // All values equal: a small range around them keeps the panels drawable.
      const double pad = col.lo == 0 ? 0.01 : 0.01 * std::abs(col.lo);
      col.lo -= pad;
      col.hi += pad;
    }
  }
  col.ticks = nice_ticks(col.lo, col.hi, kMaxTicks);
  // Ticks right at a panel's edge would put their labels against the neighbouring panel's.
  const double edge = 0.04 * (col.hi - col.lo);
  std::erase_if(col.ticks.values, [&](double v) { return v < col.lo + edge || v > col.hi - edge; });
  return col;
}

double bin_centre(double lo, double hi, std::size_t i) {
  return lo + (static_cast<double>(i) + 0.5) * (hi - lo) / static_cast<double>(kBins);
}

void draw_histogram(const PlotPage& page, const Frame& frame, const Column& col) {
  const std::vector<double> counts = histogram(col.sorted, col.lo, col.hi, kBins);
  std::vector<double> x{col.lo}, y{0.0};
  for (std::size_t b = 0; b < kBins; ++b) {
    const double left = col.lo + static_cast<double>(b) * (col.hi - col.lo) / kBins;
    const double right = col.lo + static_cast<double>(b + 1) * (col.hi - col.lo) / kBins;
    x.insert(x.end(), {left, right});
    y.insert(y.end(), {counts[b], counts[b]});
  }
  x.push_back(col.hi);
  y.push_back(0.0);
  page.use_frame(frame);
  plcol0(1);
  plwidth(page.px(kHistLinePt));
  plline(static_cast<PLINT>(x.size()), x.data(), y.data());
  if (col.sorted.empty()) return;
  const PLINT mark = page.dash_um(kDashOnPt), space = page.dash_um(kDashOffPt);
  plstyl(1, &mark, &space);
  for (const double p : {0.16, 0.5, 0.84}) {
    const double q = quantile_sorted(col.sorted, p);
    const std::array<double, 2> qx{q, q}, qy{frame.y_lo, frame.y_hi};
    plline(2, qx.data(), qy.data());
  }
  pllsty(1);
}

// Bilinear interpolation of the bin counts between bin centres (constant beyond the outer
// centres), matching how contour lines run between the centres.
double density_at(const std::vector<double>& h, const Frame& f, double x, double y) {
  auto position = [](double v, double lo, double hi) {
    const double p = (v - lo) / (hi - lo) * static_cast<double>(kBins) - 0.5;
    return std::clamp(p, 0.0, static_cast<double>(kBins - 1));
  };
  const double px = position(x, f.x_lo, f.x_hi), py = position(y, f.y_lo, f.y_hi);
  const auto ix = std::min(static_cast<std::size_t>(px), kBins - 2);
  const auto iy = std::min(static_cast<std::size_t>(py), kBins - 2);
  const double tx = px - static_cast<double>(ix), ty = py - static_cast<double>(iy);
  auto at = [&](std::size_t i, std::size_t j) { return h[i * kBins + j]; };
  return (1 - tx) * (1 - ty) * at(ix, iy) + tx * (1 - ty) * at(ix + 1, iy) + (1 - tx) * ty * at(ix, iy + 1) +
         tx * ty * at(ix + 1, iy + 1);
}

void draw_joint(PlotPage& page, const Frame& frame, std::span<const double> samples, std::size_t n, std::size_t dim,
                std::size_t cx, std::size_t cy) {
  std::vector<double> x, y;
  x.reserve(n);
  y.reserve(n);
  for (std::size_t r = 0; r < n; ++r) {
    const double a = samples[r * dim + cx], b = samples[r * dim + cy];
    if (std::isfinite(a) && std::isfinite(b)) {
      x.push_back(a);
      y.push_back(b);
    }
  }
  const std::vector<double> h = histogram_2d(x, y, frame.x_lo, frame.x_hi, frame.y_lo, frame.y_hi, kBins, kBins);
  const std::vector<double> levels = contour_heights(h, sigma_fractions());
  if (levels.empty()) return;

  // Samples outside the outer contour, faint; inside it the shading speaks for them.
  std::vector<double> out_x, out_y;
  for (std::size_t k = 0; k < x.size(); ++k) {
    if (density_at(h, frame, x[k], y[k]) < levels.front()) {
      out_x.push_back(x[k]);
      out_y.push_back(y[k]);
    }
  }
  page.stamp_faint_dots(frame, out_x, out_y, page.px(kDotRadiusPt), kDotAlpha);

  // Density: from transparent white at an empty bin to black at the fullest.
  const double top = *std::max_element(h.begin(), h.end());
  for (std::size_t i = 0; i < kBins; ++i) {
    for (std::size_t j = 0; j < kBins; ++j) {
      const double v = h[i * kBins + j] / top;
      if (v <= 0) continue;
      const double x0 = frame.x_lo + static_cast<double>(i) * (frame.x_hi - frame.x_lo) / kBins;
      const double x1 = frame.x_lo + static_cast<double>(i + 1) * (frame.x_hi - frame.x_lo) / kBins;
      const double y0 = frame.y_lo + static_cast<double>(j) * (frame.y_hi - frame.y_lo) / kBins;
      const double y1 = frame.y_lo + static_cast<double>(j + 1) * (frame.y_hi - frame.y_lo) / kBins;
      page.fill_rect(frame.px(x0), frame.py(y1), frame.px(x1), frame.py(y0), 1.0 - v, v);
    }
  }

  std::vector<double> xg(kBins), yg(kBins);
  for (std::size_t i = 0; i < kBins; ++i) {
    xg[i] = bin_centre(frame.x_lo, frame.x_hi, i);
    yg[i] = bin_centre(frame.y_lo, frame.y_hi, i);
  }
  std::vector<const PLFLT*> rows(kBins);
  for (std::size_t i = 0; i < kBins; ++i) rows[i] = h.data() + i * kBins;
  PLcGrid grid{xg.data(), yg.data(), nullptr, static_cast<PLINT>(kBins), static_cast<PLINT>(kBins), 0};
  page.use_frame(frame);
  plcol0(1);
  plwidth(page.px(kContourPt));
  plcont(rows.data(), static_cast<PLINT>(kBins), static_cast<PLINT>(kBins), 1, static_cast<PLINT>(kBins), 1,
         static_cast<PLINT>(kBins), levels.data(), static_cast<PLINT>(levels.size()), pltr1, &grid);
}

void draw_title(const PlotPage& page, const Frame& frame, const Column& col, const std::string& label) {
  if (col.sorted.empty()) return;
  const double q16 = quantile_sorted(col.sorted, 0.16);
  const double q50 = quantile_sorted(col.sorted, 0.5);
  const double q84 = quantile_sorted(col.sorted, 0.84);
  const std::string text = corner_title(label, q50, q50 - q16, q84 - q50);
  const double em = page.px(kTitlePt);
  // Rough width: the visible characters at the title size, the error digits a little smaller.
  const double width = page.text_width(text, kTitlePt) * 0.85;
  const double panel = frame.right - frame.left;
  // A title wider than its panel starts at the panel's left edge and runs into the empty space
  // to the right, above the diagonal.
  const bool wide = width > panel;
  page.use_page_pixels();
  plschr(page.char_mm(kTitlePt), 1.0);
  plcol0(1);
  plptex(wide ? frame.left : (frame.left + frame.right) / 2, page.height() - (frame.top - 1.1 * em), 1, 0,
         wide ? 0.0 : 0.5, text.c_str());
}

// The true values of a panel's columns as lines across it (x: vertical, y: horizontal).
void draw_truths(const PlotPage& page, const Frame& frame, std::optional<double> x, std::optional<double> y) {
  if (!x && !y) return;
  page.use_frame(frame);
  page.set_color(kTruthColor, kTruthRgb);
  plwidth(page.px(kTruthPt));
  if (x) {
    const std::array<double, 2> lx{*x, *x}, ly{frame.y_lo, frame.y_hi};
    plline(2, lx.data(), ly.data());
  }
  if (y) {
    const std::array<double, 2> lx{frame.x_lo, frame.x_hi}, ly{*y, *y};
    plline(2, lx.data(), ly.data());
  }
  plcol0(1);
}

std::optional<double> truth_of(std::span<const std::optional<double>> truths, std::size_t c) {
  return c < truths.size() ? truths[c] : std::nullopt;
}

// Where the panels lie on the page and what their axes span.
struct CornerLayout {
  std::vector<Column> cols;
  double panel = 0, gap = 0, left = 0, top = 0;
  int width = 0, height = 0;

  Frame frame_of(std::size_t row, std::size_t col) const {
    const double x0 = left + static_cast<double>(col) * (panel + gap);
    const double y0 = top + static_cast<double>(row) * (panel + gap);
    return Frame{x0, y0, x0 + panel, y0 + panel, cols[col].lo, cols[col].hi, 0, 1};
  }
  // Page rows where the strips of a drawing in strips begin and end: one strip per row of
  // panels, cut in the middle of the gaps between them, the last one holding the x labels.
  std::vector<int> strip_bounds() const {
    std::vector<int> bounds{0};
    for (std::size_t r = 1; r <= cols.size(); ++r)
      bounds.push_back(static_cast<int>(top + static_cast<double>(r) * (panel + gap) - gap / 2));
    bounds.push_back(height);
    return bounds;
  }
};

CornerLayout corner_layout(std::span<const double> samples, std::size_t n, std::size_t dim,
                           std::span<const std::string> labels) {
  if (dim == 0) throw std::invalid_argument("corner plot: no columns");
  if (samples.size() != n * dim) {
    throw std::invalid_argument("corner plot: " + std::to_string(samples.size()) + " values are not " +
                                std::to_string(n) + " rows of " + std::to_string(dim));
  }
  if (labels.size() != dim) {
    throw std::invalid_argument("corner plot: " + std::to_string(labels.size()) + " labels for " + std::to_string(dim) +
                                " columns");
  }
  CornerLayout layout;
  for (std::size_t c = 0; c < dim; ++c) layout.cols.push_back(make_column(samples, n, dim, c));
  layout.panel = kPanelInch * kDpi;
  layout.gap = kGapFraction * layout.panel;
  layout.left = kLeftInch * kDpi;
  layout.top = kTopInch * kDpi;
  const double k = static_cast<double>(dim);
  const double side = k * layout.panel + (k - 1) * layout.gap;
  layout.width = static_cast<int>(layout.left + side + kRightInch * kDpi + layout.panel / 2);
  layout.height = static_cast<int>(layout.top + side + kBottomInch * kDpi);
  return layout;
}

// Pixels that a panel's lines (frame, histogram, contours) may reach beyond its frame.
constexpr double kLineReachPx = 10;

// Draws what of the corner plot falls into the rows that `page` keeps, in the same order
// whichever rows these are, so that a page drawn in strips equals one drawn whole. The outline
// pass leaves out the joint panels' insides.
void draw_corner_part(PlotPage& page, plotting_detail::StripPass pass, const CornerLayout& layout,
                      std::span<const double> samples, std::size_t n, std::size_t dim,
                      std::span<const std::string> labels, std::span<const std::optional<double>> truths) {
  using namespace plotting_detail;
  const RowRange rows = page.rows();
  const std::vector<Column>& cols = layout.cols;
  const double em = page.px(kTitlePt);
  for (std::size_t i = 0; i < dim; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      Frame frame = layout.frame_of(i, j);
      if (rows.meets(frame.top - kLineReachPx, frame.bottom + kLineReachPx) ||
          (i == j && rows.meets(frame.top - 3 * em, frame.top))) {
        AxisTicks y_ticks;
        if (i == j) {
          const std::vector<double> counts = histogram(cols[i].sorted, cols[i].lo, cols[i].hi, kBins);
          const double peak = *std::max_element(counts.begin(), counts.end());
          frame.y_hi = 1.1 * std::max(peak, 1.0);
          y_ticks = nice_ticks(frame.y_lo, frame.y_hi, kMaxTicks);
          if (rows.meets(frame.top - kLineReachPx, frame.bottom + kLineReachPx)) {
            draw_histogram(page, frame, cols[i]);
            if (pass == StripPass::full) draw_truths(page, frame, truth_of(truths, i), std::nullopt);
          }
          // The title stands above the panel, in the rows of the panel above.
          if (rows.meets(frame.top - 3 * em, frame.top)) draw_title(page, frame, cols[i], labels[i]);
        } else {
          frame.y_lo = cols[i].lo;
          frame.y_hi = cols[i].hi;
          y_ticks = cols[i].ticks;
          if (pass == StripPass::full) {
            draw_joint(page, frame, samples, n, dim, j, i);
            draw_truths(page, frame, truth_of(truths, j), truth_of(truths, i));
          }
        }
        if (rows.meets(frame.top - kLineReachPx, frame.bottom + kLineReachPx))
          draw_frame(page, frame, cols[j].ticks, y_ticks, AxisStyle{});
      }
      if (i + 1 == dim && rows.meets(frame.bottom - kLineReachPx, page.height())) {
        const TickLabels xl = make_tick_labels(page, cols[j].ticks, cols[j].lo, cols[j].hi, layout.panel, true);
        draw_x_tick_labels(page, frame, xl);
        draw_x_label(page, frame, xl.depth, labels[j]);
      }
      if (j == 0 && i > 0) {
        const TickLabels yl = make_tick_labels(page, cols[i].ticks, cols[i].lo, cols[i].hi, layout.panel, false);
        // Turned tick labels run down from their ticks; the axis label is centred on the panel.
        const double reach =
            std::max(2 * yl.depth, page.text_width(labels[i], kTitlePt) / 2 - layout.panel / 2) + 2 * em;
        if (rows.meets(frame.top - reach, frame.bottom + reach)) {
          draw_y_tick_labels(page, frame, yl);
          draw_y_label(page, frame, yl.depth, labels[i]);
        }
      }
    }
  }
}

}  // namespace

Raster render_corner(std::span<const double> samples, std::size_t n, std::size_t dim,
                     std::span<const std::string> labels, std::span<const std::optional<double>> truths) {
  const CornerLayout layout = corner_layout(samples, n, dim, labels);
  PlotPage page(layout.width, layout.height, kDpi);
  draw_corner_part(page, plotting_detail::StripPass::full, layout, samples, n, dim, labels, truths);
  return page.finish();
}

void draw_corner(std::span<const double> samples, std::size_t n, std::size_t dim, std::span<const std::string> labels,
                 const std::filesystem::path& png_path, std::span<const std::optional<double>> truths,
                 const std::filesystem::path& pdf_path) {
  const CornerLayout layout = corner_layout(samples, n, dim, labels);
  // One row of panels at a time: the page of a plot with many columns would take hundreds of
  // megabytes.
  const std::vector<int> bounds = layout.strip_bounds();
  const PixelBox box =
      plotting_detail::write_figure_in_strips(png_path, static_cast<int>(0.1 * kDpi), layout.width, layout.height, kDpi,
                                              bounds, [&](PlotPage& page, plotting_detail::StripPass pass) {
                                                draw_corner_part(page, pass, layout, samples, n, dim, labels, truths);
                                              });
  if (pdf_path.empty()) return;
  plotting_detail::write_vector_figure(pdf_path, layout.width, layout.height, kDpi, box, [&](PlotPage& page) {
    draw_corner_part(page, plotting_detail::StripPass::full, layout, samples, n, dim, labels, truths);
  });
}

}  // namespace cbfit
