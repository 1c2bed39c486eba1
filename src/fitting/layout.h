#pragma once
// The parameter layout: the split of the starting values into free and fixed parameters, the
// vector of free values `theta`, its ranges and names, and the way back from `theta` to the full
// parameter set.
//
// Shared parameters, always in this order: q, t1 (K), incl (deg), t2_t1, f, colat (deg),
// long (deg), radius (deg), relteff; then one third light l3 per band, in band order.
// A starting value equal to -1 marks a parameter free; any other value (NaN included) fixes it.
//
// Threads: every function here only reads its arguments; a ParLayout is read-only after
// ParChange and may be shared between threads without a lock.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace cbfit {

inline constexpr std::size_t kSharedCount = 9;
inline constexpr std::array<std::string_view, kSharedCount> kSharedNames = {
    "q", "t1", "incl", "t2_t1", "f", "colat", "long", "radius", "relteff"};
inline constexpr double kFreeMarker = -1.0;

[[nodiscard]] constexpr bool is_free(double label) noexcept { return label == kFreeMarker; }

using Shared9 = std::array<double, kSharedCount>;

// The four layout lists. Labels hold -1 for a free parameter and the value otherwise; the fixed
// lists hold 0 for a free parameter and the value otherwise.
struct ParLayout {
  Shared9 shared9_fixed{};
  Shared9 shared9_labels{};
  std::vector<double> l3_fixed;
  std::vector<double> l3_labels;

  // Number of free parameters, the length of theta.
  [[nodiscard]] std::size_t free_count() const noexcept;
};

// The full parameter set: nine shared values and one l3 per band.
struct FullParams {
  Shared9 shared_values{};
  std::vector<double> l3_values;
};

// One (low, high) range per entry of theta.
struct Range {
  double low = 0.0;
  double high = 0.0;
};

// Splits the starting values into the layout lists.
[[nodiscard]] ParLayout ParChange(const Shared9& shared9_in, std::span<const double> l3_by_band);

// Maps theta back to the full parameter set. theta must hold exactly free_count() entries
// (checked; std::invalid_argument otherwise). Allocates only the result's l3 vector.
[[nodiscard]] FullParams reconstruct_params(std::span<const double> theta, const ParLayout& layout);

// Allocation-free form for the hot path: writes into `out`, whose l3_values must already have
// one entry per band.
void reconstruct_params(std::span<const double> theta, const ParLayout& layout, FullParams& out);

// Builds parsearch from the run settings: looks up "l3" first (always), then the range of every
// free shared parameter in shared order, then "l3" once more per free third light.
// Throws cbfit::InputError naming "data.json" and the key when a key is missing or its value is
// not an array of exactly two numbers.
[[nodiscard]] std::vector<Range> build_parsearch(const nlohmann::json& settings, const ParLayout& layout);

// The names of the free parameters in theta order: shared names, then "<band>_l3".
[[nodiscard]] std::vector<std::string> build_param_labels(const ParLayout& layout,
                                                          std::span<const std::string> band_list);

}  // namespace cbfit
