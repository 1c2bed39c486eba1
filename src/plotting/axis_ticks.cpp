/*
 * Picks round tick positions for an axis range and turns numbers into label text. nice_ticks tries
 * steps of rising size until few enough multiples fit the range, and gives up at once with a
 * default AxisTicks when drawable_range refuses the range. The decimals it returns are meant for
 * format_fixed.
 */
#include "plotting/axis_ticks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace cbfit {

bool drawable_range(double lo, double hi) noexcept {
  const double span = hi - lo;
  if (!std::isfinite(lo) || !std::isfinite(hi) || !std::isfinite(span) || !(span > 0)) return false;
  return span >= 1e-250 && span >= 1e-10 * std::max(std::abs(lo), std::abs(hi));
}

AxisTicks nice_ticks(double lo, double hi, int max_ticks) {
  constexpr std::array<double, 4> kMantissas{1.0, 2.0, 2.5, 5.0};
  constexpr std::array<int, 4> kMinor{5, 4, 5, 5};
  const double span = hi - lo;
  if (!drawable_range(lo, hi) || max_ticks < 1) return AxisTicks{};
  // Starts a decade or so below the ideal step so that the finest fitting one is not missed. For 0
  // to 10 with five ticks the search starts at 0.1, rejects 2 (six ticks) and takes 2.5.
  const int start = static_cast<int>(std::floor(std::log10(span / std::max(max_ticks, 1)))) - 1;
  for (int e = start;; ++e) {
    for (std::size_t m = 0; m < kMantissas.size(); ++m) {
      const double step = kMantissas[m] * std::pow(10.0, e);
      const double tolerance = 1e-9 * step;
      const double first = std::ceil((lo - tolerance) / step);
      const double last = std::floor((hi + tolerance) / step);
      if (last - first + 1 > max_ticks) continue;
      AxisTicks ticks;
      ticks.step = step;
      ticks.minor_intervals = kMinor[m];
      // A step of 2.5 needs one decimal more than its power of ten, 25 needs none.
      ticks.decimals = std::max(0, -e) + (m == 2 && e <= 0 ? 1 : 0);
      for (double k = first; k <= last; k += 1) {
        const double v = k * step;
        // ceil can return -0.0, which becomes plain zero here.
        ticks.values.push_back(std::abs(v) < tolerance ? 0.0 : v);
      }
      return ticks;
    }
  }
}

std::string format_fixed(double value, int decimals) {
  std::array<char, 64> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%.*f", decimals, value);
  std::string text(buffer.data());
  if (text.front() == '-') {
    // "-0.00" holds no other digit and becomes "0.00".
    const bool zero = text.find_first_not_of("-0.") == std::string::npos;
    text = zero ? text.substr(1) : "\u2212" + text.substr(1);
  }
  return text;
}

}  // namespace cbfit
