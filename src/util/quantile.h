#pragma once
// The quantile used wherever cbfit takes percentiles: on values sorted ascending, the q-th
// quantile interpolates linearly between the values at position q * (n - 1); an empty input gives
// NaN. Pure; any thread.
#include <span>

namespace cbfit {

[[nodiscard]] double quantile_sorted(std::span<const double> sorted, double q) noexcept;  // q in [0, 1]

}  // namespace cbfit
