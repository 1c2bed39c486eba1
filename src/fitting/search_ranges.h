#pragma once
// The search ranges of a fit: one (low, high) range per free parameter, in theta order, from the
// run settings.
#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "parameters/layout.h"

namespace cbfit {

// Looks up "l3" first (always), then the range of every free shared parameter in shared order,
// then "l3" once more per free third light, then "phase_offset" and "error_scale" (once per band)
// when the layout fits them.
// Throws cbfit::InputError naming "data.json" and the key when a key is missing or its value is
// not an array of exactly two numbers.
[[nodiscard]] std::vector<Range> search_ranges(const nlohmann::json& settings, const ParameterLayout& layout);

}  // namespace cbfit
