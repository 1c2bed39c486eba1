#pragma once
// The model input row of a parameter set (see model_contract.h).
#include <array>

#include "parameters/model_contract.h"
#include "parameters/parameters.h"

namespace cbfit {

// (q, t1/7000, incl/90, t2_t1, f, colat/180, long/360, radius/60, relteff, l3/0.6), in double.
[[nodiscard]] constexpr std::array<double, kModelRowWidth> model_row(const SharedValues& shared, double l3) noexcept {
  std::array<double, kModelRowWidth> row{};
  for (std::size_t i = 0; i < kSharedCount; ++i) row[i] = shared[i] / kModelRowDivisors[i];
  row[kSharedCount] = l3 / kModelRowDivisors[kSharedCount];
  return row;
}

}  // namespace cbfit
