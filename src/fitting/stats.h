#pragma once
// The statistics used wherever cbfit takes medians and percentiles: the median of an even count
// is the mean of the two middle values; the p-th percentile interpolates linearly between the
// sorted values at position p/100 * (n - 1). Both take their values by value and sort them;
// an empty input gives NaN. NaN values sort last.
#include <cstddef>
#include <span>
#include <vector>

#include "util/quantile.h"  // quantile_sorted

namespace cbfit {

[[nodiscard]] double median(std::vector<double> values);
[[nodiscard]] double percentile(std::vector<double> values, double p);

// On values already sorted ascending.
[[nodiscard]] double median_sorted(std::span<const double> sorted) noexcept;
[[nodiscard]] double percentile_sorted(std::span<const double> sorted, double p) noexcept;  // p in [0, 100]

// The column medians of a row-major table of `rows` x `cols` values.
[[nodiscard]] std::vector<double> column_medians(std::span<const double> table, std::size_t rows, std::size_t cols);

}  // namespace cbfit
