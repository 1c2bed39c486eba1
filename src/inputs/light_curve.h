#pragma once
// One band's observed, phase-folded light curve.
//
// Rows are kept as three parallel columns of equal length, sorted ascending by phase, then flux,
// then err. Values are in the units of the input table (phase in cycles, flux as given, err the
// flux's standard deviation). Immutable once loaded; shared read-only between threads.
#include <cstddef>
#include <vector>

namespace cbfit {

struct LightCurve {
  std::vector<double> phase;
  std::vector<double> flux;
  std::vector<double> err;

  [[nodiscard]] std::size_t size() const noexcept { return phase.size(); }
  [[nodiscard]] bool empty() const noexcept { return phase.empty(); }
};

}  // namespace cbfit
