#pragma once
// The parameter vocabulary shared by every layer: the nine shared parameters, a (low, high) range,
// the free marker of the starting-values file, and a full parameter set.
//
// Shared parameters, always in this order: q, t1 (K), incl (deg), t2_t1, f, colat (deg),
// long (deg), radius (deg), relteff; then one third light l3 per band, in band order.
#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

namespace cbfit {

inline constexpr std::size_t kSharedCount = 9;
inline constexpr std::array<std::string_view, kSharedCount> kSharedNames = {"q",     "t1",   "incl",   "t2_t1",  "f",
                                                                            "colat", "long", "radius", "relteff"};

// In the starting-values file, a value equal to -1 marks a parameter free; any other value (NaN
// included) fixes it. Past that reader a free parameter is an empty std::optional (layout.h).
inline constexpr double kFreeMarker = -1.0;
[[nodiscard]] constexpr bool is_free_marker(double value) noexcept { return value == kFreeMarker; }

// The nine shared values, in the order above.
using SharedValues = std::array<double, kSharedCount>;

// One (low, high) range.
struct Range {
  double low = 0.0;
  double high = 0.0;
};

// The full parameter set: nine shared values and one l3 per band; when the layout fits them, the
// phase offset (cycles, added to every observed phase; 0 otherwise) and one error scale per band
// (multiplying the band's stated errors; empty otherwise) and one model-error scale per band
// (multiplying the surrogates' stated error; empty otherwise).
struct FullParameters {
  SharedValues shared_values{};
  std::vector<double> l3_values;
  double phase_offset = 0.0;
  std::vector<double> error_scale;
  std::vector<double> model_error_scale;
};

}  // namespace cbfit
