#pragma once
// The corner plot of posterior samples: for every column a histogram on the diagonal with its
// 16, 50 and 84 % quantiles marked and a title "name = median +upper -lower"; below it the
// joint distribution of every pair of columns (shaded density, contours enclosing about 12, 39,
// 68 and 86 % of the samples, and the samples outside the outer contour as faint dots).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "plotting/crop.h"

namespace cbfit {

// Draws the corner plot of `samples` (n rows of dim values, row-major; n * dim values) with one
// label per column and returns the uncropped page (about 2 inches per panel at 300 dpi).
// A column whose values are all equal is drawn over a small range around its value.
// Non-finite sample values are left out of that column's histograms and ranges.
// Throws std::invalid_argument when the sizes disagree or dim is 0, OutputError when the
// plotting library fails. Not thread-safe (PLplot): one figure at a time.
// `truths`, when given, holds one entry per column: a true value to mark (a steel-blue line
// across the column's panels) or nothing.
Raster render_corner(std::span<const double> samples, std::size_t n, std::size_t dim,
                     std::span<const std::string> labels, std::span<const std::optional<double>> truths = {});

// render_corner, cropped to the drawn content plus 0.1 inch, written to `png_path`; drawn one row
// of panels at a time, so that at most two such strips of the page are in memory.
// With a `pdf_path`, the same plot is also written as a PDF file showing what the PNG shows.
// Throws OutputError naming the file when it cannot be drawn or written.
void draw_corner(std::span<const double> samples, std::size_t n, std::size_t dim, std::span<const std::string> labels,
                 const std::filesystem::path& png_path, std::span<const std::optional<double>> truths = {},
                 const std::filesystem::path& pdf_path = {});

}  // namespace cbfit
