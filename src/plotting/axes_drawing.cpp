/*
 * Draws the frame, tick marks, tick labels and axis labels of a plot with PLplot, placing the text
 * itself instead of leaving it to the library. make_tick_labels comes first: it formats the
 * numbers, decides whether to turn them and measures their depth, which the axis-label functions
 * need to clear them. draw_frame works in the frame's own coordinates, while the label functions
 * switch to page pixels, so drawing data after them needs the frame selected again.
 */
#include "plotting/axes_drawing.h"

#include <plplot/plplot.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "util/errors.h"

namespace cbfit::plotting_detail {
namespace {

constexpr double kTickPadPt = 3.5;   // between frame and tick labels
constexpr double kLabelPadPt = 4.0;  // between tick labels and axis label
constexpr double kInkHeight = 0.8;   // height of digits and capitals, in em
const double kDiagonal = std::numbers::sqrt2 / 2;

// Callers measure y downwards from the page top, while PLplot's y grows upwards, hence the flip.
// The direction (dx, dy) is in PLplot's sense, so (1, 1) rises to the right. just is 0.5 to centre
// the text on the point and 1 to end it there.
void text_at(const PlotPage& page, double x, double y_down, double dx, double dy, double just, const std::string& text,
             double points) {
  plschr(page.char_mm(points), 1.0);
  plcol0(1);
  plptex(x, page.height() - y_down, dx, dy, just, text.c_str());
}

}  // namespace

TickLabels make_tick_labels(const PlotPage& page, const AxisTicks& ticks, double lo, double hi, double axis_px,
                            bool horizontal) {
  TickLabels labels;
  const double em = page.px(kTickLabelPt);
  double widest = 0;
  std::vector<double> widths;
  for (const double v : ticks.values) {
    labels.values.push_back(v);
    labels.texts.push_back(format_fixed(v, ticks.decimals));
    widths.push_back(page.text_width(labels.texts.back(), kTickLabelPt));
    widest = std::max(widest, widths.back());
  }
  const double px_per_unit = axis_px / (hi - lo);
  for (std::size_t i = 1; i < widths.size(); ++i) {
    const double spacing = (labels.values[i] - labels.values[i - 1]) * px_per_unit;
    // Centred neighbours need half of each width plus a gap of half an em. With widths 30 and 34
    // and an em of 10 that is 32 + 5 = 37 pixels, so ticks 35 pixels apart turn the labels.
    // Upright labels on a vertical axis need 1.3 line heights instead.
    const double needed = horizontal ? (widths[i] + widths[i - 1]) / 2 + 0.5 * em : 1.3 * em;
    // One crowded pair turns every label of the axis, so they all share one direction.
    labels.rotated = labels.rotated || spacing < needed;
  }
  const double pad = page.px(kTickPadPt);
  if (labels.rotated) {
    // A box of width w and height h turned by 45 degrees spans (w + h) times 0.707. For a widest
    // label of 40 and an em of 10 that is 48 * 0.707, about 34 pixels, plus the pad.
    labels.depth = pad + (widest + kInkHeight * em) * kDiagonal;
  } else {
    labels.depth = pad + (horizontal ? kInkHeight * em : widest);
  }
  return labels;
}

void draw_frame(const PlotPage& page, const Frame& frame, const AxisTicks& x, const AxisTicks& y,
                const AxisStyle& style) {
  page.use_frame(frame);
  // Tick steps too fine for the range would have the plotting library draw without end.
  constexpr double kMaxStepsPerAxis = 1000;
  // Written as !(step > 0) so that a NaN step is refused along with zero and negative ones. A
  // range of 10 with a step of 0.005 means 2000 steps and is refused too.
  if (!(x.step > 0) || !(y.step > 0) || (frame.x_hi - frame.x_lo) / x.step > kMaxStepsPerAxis ||
      (frame.y_hi - frame.y_lo) / y.step > kMaxStepsPerAxis)
    throw OutputError("the axis ticks do not fit the data's range, which cannot be drawn");
  plcol0(1);
  plwidth(page.px(kFrameWidthPt));
  plsmaj(page.mm(kMajorTickPt), 1.0);
  plsmin(page.mm(kMinorTickPt), 1.0);
  // In plbox options b and c draw the two opposite edges, t major ticks and s minor ones. The
  // option n is left out because the numbers are drawn separately.
  const std::string x_options = style.minor_ticks ? "bcst" : "bct";
  const std::string y_options = !style.y_ticks ? "bc" : (style.minor_ticks ? "bcst" : "bct");
  plbox(x_options.c_str(), x.step, style.minor_ticks ? x.minor_intervals : 0, y_options.c_str(), y.step,
        style.minor_ticks ? y.minor_intervals : 0);
}

void draw_x_tick_labels(const PlotPage& page, const Frame& frame, const TickLabels& labels) {
  page.use_page_pixels();
  const double em = page.px(kTickLabelPt);
  const double pad = page.px(kTickPadPt);
  for (std::size_t i = 0; i < labels.values.size(); ++i) {
    const double x = frame.px(labels.values[i]);
    if (labels.rotated) {
      // Turned labels end at their tick and run down to the left.
      const double half = 0.5 * kInkHeight * em * kDiagonal;
      // PLplot centres text across its height on the given point. Moving that point right and down
      // by half puts the upper corner of the label's end exactly below the tick, one pad from the
      // frame.
      text_at(page, x + half, frame.bottom + pad + half, 1, 1, 1.0, labels.texts[i], kTickLabelPt);
    } else {
      text_at(page, x, frame.bottom + pad + 0.5 * kInkHeight * em, 1, 0, 0.5, labels.texts[i], kTickLabelPt);
    }
  }
}

void draw_y_tick_labels(const PlotPage& page, const Frame& frame, const TickLabels& labels) {
  page.use_page_pixels();
  const double em = page.px(kTickLabelPt);
  const double pad = page.px(kTickPadPt);
  for (std::size_t i = 0; i < labels.values.size(); ++i) {
    const double y = frame.py(labels.values[i]);
    if (labels.rotated) {
      const double half = 0.5 * kInkHeight * em * kDiagonal;
      // Here the point moves left and up, so the lower corner of the label's end sits level with
      // the tick, one pad from the frame.
      text_at(page, frame.left - pad - half, y - half, 1, 1, 1.0, labels.texts[i], kTickLabelPt);
    } else {
      text_at(page, frame.left - pad, y, 1, 0, 1.0, labels.texts[i], kTickLabelPt);
    }
  }
}

void draw_x_label(const PlotPage& page, const Frame& frame, double tick_depth, const std::string& text) {
  page.use_page_pixels();
  const double em = page.px(kAxisLabelPt);
  text_at(page, (frame.left + frame.right) / 2,
          frame.bottom + tick_depth + page.px(kLabelPadPt) + 0.5 * kInkHeight * em, 1, 0, 0.5, plplot_literal(text),
          kAxisLabelPt);
}

void draw_y_label(const PlotPage& page, const Frame& frame, double tick_depth, const std::string& text) {
  page.use_page_pixels();
  const double em = page.px(kAxisLabelPt);
  // The direction (0, 1) makes the text read upwards. Its centre line lies half the ink height
  // beyond the pad, so its near edge clears the tick labels.
  text_at(page, frame.left - tick_depth - page.px(kLabelPadPt) - 0.5 * kInkHeight * em, (frame.top + frame.bottom) / 2,
          0, 1, 0.5, plplot_literal(text), kAxisLabelPt);
}

}  // namespace cbfit::plotting_detail
