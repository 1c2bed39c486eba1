#pragma once
// The parameter layout: which parameters are free and at which values the others are fixed, the
// vector of free values `theta` (free shared parameters in shared order, then free third lights in
// band order), and the way back from `theta` to the full parameter set.
//
// Threads: every function here only reads its arguments; a ParameterLayout is read-only after
// make_layout and may be shared between threads without a lock.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "parameters/parameters.h"

namespace cbfit {

// Per parameter, its fixed value, or nothing when it is free.
struct ParameterLayout {
  std::array<std::optional<double>, kSharedCount> shared{};
  std::vector<std::optional<double>> l3;  // one per band

  // Number of free parameters, the length of theta.
  [[nodiscard]] std::size_t free_count() const noexcept;
};

// Splits the starting values (free marked by kFreeMarker) into the layout.
[[nodiscard]] ParameterLayout make_layout(const SharedValues& starting_shared, std::span<const double> l3_by_band);

// Maps theta back to the full parameter set. theta must hold exactly free_count() entries
// (checked; std::invalid_argument otherwise). Allocates only the result's l3 vector.
[[nodiscard]] FullParameters full_parameters(std::span<const double> theta, const ParameterLayout& layout);

// Allocation-free form for the hot path: writes into `out`, whose l3_values must already have
// one entry per band.
void full_parameters(std::span<const double> theta, const ParameterLayout& layout, FullParameters& out);

// The names of the free parameters in theta order: shared names, then "<band>_l3".
[[nodiscard]] std::vector<std::string> free_names(const ParameterLayout& layout, std::span<const std::string> bands);

}  // namespace cbfit
