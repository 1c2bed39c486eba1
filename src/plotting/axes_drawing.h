#pragma once
// Internal to the plotting layer: frames, tick marks, tick labels and axis labels drawn the same
// way in every figure.
#include <string>
#include <vector>

#include "plotting/axis_ticks.h"
#include "plotting/plot_page.h"

namespace cbfit::plotting_detail {

// Text sizes and line weights of the figures, in points.
inline constexpr double kTickLabelPt = 10;
inline constexpr double kAxisLabelPt = 12;
inline constexpr double kFrameWidthPt = 0.8;
inline constexpr double kMajorTickPt = 3.5;
inline constexpr double kMinorTickPt = 2.0;

// Which sides of a frame get tick labels, and whether minor ticks are drawn.
struct AxisStyle {
  bool x_labels = true;
  bool y_labels = true;
  bool minor_ticks = false;
  bool y_ticks = true;
};

// Tick labels of one axis: the texts, whether they are turned by 45 degrees, and the room they
// take away from the frame in pixels.
struct TickLabels {
  std::vector<double> values;
  std::vector<std::string> texts;
  bool rotated = false;
  double depth = 0;
};

// Texts for `ticks`; turned when neighbours would touch along an axis of `axis_px` pixels
// (horizontal axis: label widths; vertical axis: label heights).
TickLabels make_tick_labels(const PlotPage& page, const AxisTicks& ticks, double lo, double hi, double axis_px,
                            bool horizontal);

// The frame with tick marks at the ticks' steps on all four sides.
void draw_frame(const PlotPage& page, const Frame& frame, const AxisTicks& x, const AxisTicks& y,
                const AxisStyle& style);

// Tick labels under the frame (x) or left of it (y). Changes the PLplot viewport.
void draw_x_tick_labels(const PlotPage& page, const Frame& frame, const TickLabels& labels);
void draw_y_tick_labels(const PlotPage& page, const Frame& frame, const TickLabels& labels);

// Axis labels centred under / left of the frame, beyond tick labels of the given depth.
void draw_x_label(const PlotPage& page, const Frame& frame, double tick_depth, const std::string& text);
void draw_y_label(const PlotPage& page, const Frame& frame, double tick_depth, const std::string& text);

}  // namespace cbfit::plotting_detail
