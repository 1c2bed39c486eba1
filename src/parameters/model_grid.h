#pragma once
// The phases of the model grid (kModelGridSize of them, model_contract.h): 0, 1/99, ..., 1, the
// grid of numpy.linspace(0, 1, 100). The last phase is exactly 1. Pure; any thread.
#include <cstddef>

#include "parameters/model_contract.h"

namespace cbfit {

// Phase i of the model grid, i < kModelGridSize.
[[nodiscard]] double grid_phase(std::size_t i) noexcept;

}  // namespace cbfit
