#pragma once
// The best-fit light-curve figure: observed points, model curves and residuals of every band,
// in an upper panel (three quarters of the height) and a lower residual panel sharing the
// phase axis from -0.2 to 1.2.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "plotting/crop.h"

namespace cbfit {

enum class Panel { upper, lower };
enum class SeriesKind { points, points_with_errors, line };

// One thing to draw. x and y have equal length (phase, flux or residual); `err` is read only
// for points_with_errors and then has the length of y: the half-length of a symmetric vertical
// error bar. `color` is a CSS colour keyword (see colors.h). A non-empty `label` gives the series
// an entry in the legend of the upper panel.
struct PlotSeries {
  SeriesKind kind = SeriesKind::points;
  Panel panel = Panel::upper;
  std::vector<double> x, y;
  std::vector<double> err;
  std::string color;
  std::string label;
};

// Size of the page before it is cropped: 12 x 7 inches at 300 dots per inch.
inline constexpr int kLcFigureWidth = 3600;
inline constexpr int kLcFigureHeight = 2100;

// Draws the series in the order given (later ones on top), each panel's y range fitted to what
// it holds (error bars included), and returns the whole uncropped page.
// Throws std::invalid_argument for an unknown colour or mismatched lengths, OutputError when
// the data give an axis a range that cannot be drawn (not finite, or too narrow for its
// magnitude) or the plotting library fails. Not thread-safe (PLplot): one figure at a time.
Raster render_lc_figure(std::span<const PlotSeries> series);

// Optional touches of the same figure: a title line over the upper panel, and a y range of the
// lower panel given by the caller (points outside it are clipped) instead of fitted to it.
struct LcFigureExtras {
  std::string title;
  std::optional<std::pair<double, double>> lower_y_range;  // lo < hi, both finite
};
Raster render_lc_figure(std::span<const PlotSeries> series, const LcFigureExtras& extras);
void draw_lc_figure(std::span<const PlotSeries> series, const std::filesystem::path& png_path,
                    const LcFigureExtras& extras);

// render_lc_figure, cropped to the drawn content plus 0.1 inch, written to `png_path`. With
// `shrink` above 1 the page is first reduced by that whole factor (each pixel the average of a
// shrink x shrink block), for a small preview. With a `pdf_path`, the same figure is also written
// as a PDF file showing the part of the page the PNG file shows. Throws OutputError naming the
// file when it cannot be drawn or written, std::invalid_argument for a shrink below 1.
void draw_lc_figure(std::span<const PlotSeries> series, const std::filesystem::path& png_path, int shrink = 1,
                    const std::filesystem::path& pdf_path = {});

// `page` reduced by the whole factor `shrink` (>= 1): each pixel the channel-wise average of a
// shrink x shrink block; a partial block at the right or bottom edge is dropped.
Raster shrink_raster(const Raster& page, int shrink);

}  // namespace cbfit
