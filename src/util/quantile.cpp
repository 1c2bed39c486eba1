/*
 * Interpolates in data the caller must already have sorted. For {10, 20, 40} and q = 0.75, h is
 * 1.5 and the result is 30.
 */
#include "util/quantile.h"

#include <cmath>
#include <cstddef>
#include <limits>

namespace cbfit {

double quantile_sorted(std::span<const double> sorted, double q) noexcept {
  const std::size_t n = sorted.size();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  const double h = q * static_cast<double>(n - 1);
  const auto j = static_cast<std::size_t>(std::floor(h));
  // Covers q = 1 and a single value, where sorted[j + 1] would not exist.
  if (j + 1 >= n) return sorted[n - 1];
  const double frac = h - static_cast<double>(j);
  // Also avoids 0 * infinity, a NaN, when the next value is infinite.
  if (frac == 0.0) return sorted[j];
  return sorted[j] + frac * (sorted[j + 1] - sorted[j]);
}

}  // namespace cbfit
