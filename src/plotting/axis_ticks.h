#pragma once
// Tick positions and tick-label text for the plotting layer.
#include <string>
#include <vector>

namespace cbfit {

// Ticks at whole multiples of `step` (1, 2, 2.5 or 5 times a power of ten) inside a range.
struct AxisTicks {
  double step = 1;
  int minor_intervals = 5;     // minor subdivisions of one step
  int decimals = 0;            // decimals that show every tick exactly
  std::vector<double> values;  // ascending, all within the range
};

// Whether an axis can span [lo, hi]: both finite, lo < hi, the width finite, not below 1e-250,
// and not below 1e-10 of the larger magnitude (finer steps than that cannot be told apart in a
// double, and the plotting library would step along such an axis for ever). Pure.
[[nodiscard]] bool drawable_range(double lo, double hi) noexcept;

// The finest such ticks with at most `max_ticks` values in [lo, hi] (max_ticks >= 1); no ticks
// when the range is not drawable. Pure.
AxisTicks nice_ticks(double lo, double hi, int max_ticks);

// `value` in fixed notation with `decimals` decimals and a typographic minus (U+2212) for
// negative values; a value that rounds to zero is written without a sign.
std::string format_fixed(double value, int decimals);

}  // namespace cbfit
