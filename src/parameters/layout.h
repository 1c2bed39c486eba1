#pragma once
// The parameter layout: which parameters are free and at which values the others are fixed, the
// vector of free values `theta` (free shared parameters in shared order, then free third lights in
// band order, then, when fitted, the phase offset, one error scale per band and one model-error
// scale per band), and the way back
// from `theta` to the full parameter set.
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
  bool phase_offset = false;              // a free shared phase offset follows the third lights
  bool error_scale = false;               // then one free error scale per band
  bool model_error_scale = false;         // then one free scale of the model error per band,
  bool model_error_scale_shared = false;  // or one for every band

  // Number of free parameters, the length of theta.
  [[nodiscard]] std::size_t free_count() const noexcept;
  // The places in theta of the phase offset and of band b's error scale (meaningful only when
  // they are fitted).
  [[nodiscard]] std::size_t phase_offset_index() const noexcept;
  [[nodiscard]] std::size_t error_scale_index(std::size_t band) const noexcept;
  [[nodiscard]] std::size_t model_error_scale_index(std::size_t band) const noexcept;
  // The number of fitted model-error scales (0, 1 when shared, else one per band).
  [[nodiscard]] std::size_t model_error_scale_count() const noexcept;
};

// Splits the starting values (free marked by kFreeMarker) into the layout.
[[nodiscard]] ParameterLayout make_layout(const SharedValues& starting_shared, std::span<const double> l3_by_band);

// Maps theta back to the full parameter set. theta must hold exactly free_count() entries
// (checked; std::invalid_argument otherwise). Allocates only the result's l3 vector.
[[nodiscard]] FullParameters full_parameters(std::span<const double> theta, const ParameterLayout& layout);

// Allocation-free form for the hot path: writes into `out`, whose l3_values (and error_scale and
// model_error_scale, when those scales are fitted) must already have one entry per band.
void full_parameters(std::span<const double> theta, const ParameterLayout& layout, FullParameters& out);

// The names of the free parameters in theta order: shared names, then "<band>_l3", then
// "phase_offset", "<band>_error_scale" and "<band>_model_error_scale" (or one shared
// "model_error_scale") when fitted.
[[nodiscard]] std::vector<std::string> free_names(const ParameterLayout& layout, std::span<const std::string> bands);

}  // namespace cbfit
