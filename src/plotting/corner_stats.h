#pragma once
// The numbers behind the corner plot: quantiles, histograms, contour heights and title text.
// All pure; any thread.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "util/quantile.h"

namespace cbfit {

// Counts of `values` in `bins` equal bins over [lo, hi] (lo < hi); the value hi falls in the last
// bin, values outside the range or not finite are not counted.
std::vector<double> histogram(std::span<const double> values, double lo, double hi, std::size_t bins);

// Counts of the pairs (x[k], y[k]) in nx x ny bins over the two ranges, as histogram() counts;
// entry [ix * ny + iy].
std::vector<double> histogram_2d(std::span<const double> x, std::span<const double> y, double x_lo, double x_hi,
                                 double y_lo, double y_hi, std::size_t nx, std::size_t ny);

// The contour heights of a 2-D histogram that enclose the given fractions of its total count:
// for each fraction, the count of the last bin (taking bins from the fullest down) at which the
// running share of the total has not yet passed the fraction (the fullest bin's count when even
// that passes it). Returned ascending and strictly increasing (equal heights are nudged apart
// downwards). Empty when the histogram holds nothing.
std::vector<double> contour_heights(std::span<const double> counts, std::span<const double> fractions);

// The fractions of a 2-D Gaussian inside 0.5, 1, 1.5 and 2 sigma: 1 - exp(-s^2 / 2).
std::vector<double> sigma_fractions();

// The title over a diagonal panel, with PLplot escapes: "name = median", then the upper error as
// a superscript with "+" and the lower error as a subscript with a minus sign. Two significant
// digits of the smaller non-zero error fix the decimals of all three numbers. Without any
// non-zero error only "name = median" is written (six significant digits at most).
std::string corner_title(const std::string& name, double median, double lower_error, double upper_error);

}  // namespace cbfit
