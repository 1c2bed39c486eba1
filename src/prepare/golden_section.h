#pragma once
// Golden-section search for the least value of a function of one variable on [a, b].
//
// `value_at` is called twice, then once per iteration; the result is the middle of the final
// interval. The function is assumed to have one minimum in [a, b]; where it has several, the
// search ends in one of them. A NaN value compares as not less, so the search moves towards it.
// No errors of its own: what `value_at` throws passes through.
#include <cmath>

namespace cbfit::prepare {

template <class Function>
[[nodiscard]] double golden_section_minimum(Function&& value_at, double a, double b, int iterations) {
  const double ratio = (std::sqrt(5.0) - 1.0) / 2.0;
  double c = b - ratio * (b - a), d = a + ratio * (b - a);
  double fc = value_at(c), fd = value_at(d);
  for (int iteration = 0; iteration < iterations; ++iteration) {
    if (fc < fd) {
      b = d;
      d = c;
      fd = fc;
      c = b - ratio * (b - a);
      fc = value_at(c);
    } else {
      a = c;
      c = d;
      fc = fd;
      d = a + ratio * (b - a);
      fd = value_at(d);
    }
  }
  return (a + b) / 2.0;
}

}  // namespace cbfit::prepare
