/*
 * Computes grid phases as index times 1/99, with the last returned as a literal 1.0.
 */
#include "parameters/model_grid.h"

namespace cbfit {
namespace {
constexpr double kStep = 1.0 / static_cast<double>(kModelGridSize - 1);
}

double grid_phase(std::size_t i) noexcept { return i + 1 == kModelGridSize ? 1.0 : static_cast<double>(i) * kStep; }

}  // namespace cbfit
