/*
 * Medians and percentiles over copied, sorted values, with variants for data already in order.
 */
#include "fitting/stats.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace cbfit {
namespace {

void sort_nan_last(std::vector<double>& v) {
  std::sort(v.begin(), v.end(), [](double a, double b) {
    // NaN is never less than anything, and every number is less than NaN. A plain a < b would
    // break the strict ordering std::sort requires.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  });
}

}  // namespace

double median_sorted(std::span<const double> sorted) noexcept {
  const std::size_t n = sorted.size();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  if (n % 2 == 1) return sorted[n / 2];
  // For 1, 2, 4, 8 this averages indices 1 and 2, giving 3.
  return (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
}

double percentile_sorted(std::span<const double> sorted, double p) noexcept {
  return quantile_sorted(sorted, p / 100.0);
}

double median(std::vector<double> values) {
  sort_nan_last(values);
  return median_sorted(values);
}

double percentile(std::vector<double> values, double p) {
  sort_nan_last(values);
  return percentile_sorted(values, p);
}

std::vector<double> column_medians(std::span<const double> table, std::size_t rows, std::size_t cols) {
  std::vector<double> medians(cols);
  std::vector<double> column(rows);
  for (std::size_t k = 0; k < cols; ++k) {
    for (std::size_t r = 0; r < rows; ++r) column[r] = table[r * cols + k];
    // median sorts its own copy, so the buffer can be refilled for the next column.
    medians[k] = median(column);
  }
  return medians;
}

}  // namespace cbfit
