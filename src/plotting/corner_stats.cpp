#include "plotting/corner_stats.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numeric>

#include "plotting/axis_ticks.h"
#include "plotting/plot_page.h"

namespace cbfit {
namespace {

// The bin of v among `bins` equal bins over [lo, hi], or bins when outside or not finite.
std::size_t bin_of(double v, double lo, double hi, std::size_t bins) {
  if (!(v >= lo && v <= hi)) return bins;
  const auto b = static_cast<std::size_t>((v - lo) / (hi - lo) * static_cast<double>(bins));
  return std::min(b, bins - 1);
}

}  // namespace

std::vector<double> histogram(std::span<const double> values, double lo, double hi, std::size_t bins) {
  std::vector<double> counts(bins, 0.0);
  for (const double v : values) {
    const std::size_t b = bin_of(v, lo, hi, bins);
    if (b < bins) counts[b] += 1;
  }
  return counts;
}

std::vector<double> histogram_2d(std::span<const double> x, std::span<const double> y, double x_lo, double x_hi,
                                 double y_lo, double y_hi, std::size_t nx, std::size_t ny) {
  std::vector<double> counts(nx * ny, 0.0);
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t ix = bin_of(x[k], x_lo, x_hi, nx);
    const std::size_t iy = bin_of(y[k], y_lo, y_hi, ny);
    if (ix < nx && iy < ny) counts[ix * ny + iy] += 1;
  }
  return counts;
}

std::vector<double> contour_heights(std::span<const double> counts, std::span<const double> fractions) {
  std::vector<double> sorted(counts.begin(), counts.end());
  std::sort(sorted.begin(), sorted.end(), std::greater<>());
  const double total = std::accumulate(sorted.begin(), sorted.end(), 0.0);
  if (!(total > 0)) return {};
  std::vector<double> share(sorted.size());
  double running = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    running += sorted[i];
    share[i] = running / total;
  }
  std::vector<double> heights;
  for (const double f : fractions) {
    // share is ascending: the last bin whose share has not passed f.
    const auto past = std::upper_bound(share.begin(), share.end(), f);
    heights.push_back(past == share.begin() ? sorted.front()
                                            : sorted[static_cast<std::size_t>(past - share.begin()) - 1]);
  }
  std::sort(heights.begin(), heights.end());
  for (std::size_t i = heights.size(); i-- > 1;) {
    // Walk down from the top so that a nudged height can push the ones below it further.
    if (heights[i - 1] >= heights[i]) {
      heights[i - 1] = heights[i] > 0 ? heights[i] * (1.0 - 1e-4) : heights[i] - 1e-4;
    }
  }
  return heights;
}

std::vector<double> sigma_fractions() {
  std::vector<double> f;
  for (const double s : {0.5, 1.0, 1.5, 2.0}) f.push_back(1.0 - std::exp(-0.5 * s * s));
  return f;
}

std::string corner_title(const std::string& name, double median, double lower_error, double upper_error) {
  const double lo = std::abs(lower_error), hi = std::abs(upper_error);
  double smaller = std::min(lo, hi);
  if (!(smaller > 0)) smaller = std::max(lo, hi);
  if (!(smaller > 0) || !std::isfinite(smaller)) {
    // No spread to show: the value alone, in its shortest form.
    std::array<char, 64> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%.6g", median);
    std::string text(buffer.data());
    if (text.front() == '-') text = "\u2212" + text.substr(1);
    return plotting_detail::plplot_literal(name) + " = " + text;
  }
  const int decimals = std::clamp(1 - static_cast<int>(std::floor(std::log10(smaller))), 0, 15);
  // The sign of the subscript is written separately, so the error itself is formatted unsigned.
  return plotting_detail::plplot_literal(name) + " = " + format_fixed(median, decimals) + "#u+" +
         format_fixed(hi, decimals) + "#d#d\u2212" + format_fixed(lo, decimals) + "#u";
}

}  // namespace cbfit
