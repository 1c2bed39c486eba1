#pragma once
// The starting-parameter file "Par_input.csv": for every parameter, -1 (free) or the value at
// which it is held fixed. Only the first data row counts, and only it is held in memory.
//
// Columns: the nine shared names (required), "l3" (optional, the third light of every band
// without a column of its own; -1 when absent) and "<band>_l3" (optional, per band).
// A used cell that is empty or not a number is rejected: InputError naming file, line, column.
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "parameters/parameters.h"

namespace cbfit {

struct StartingValues {
  SharedValues shared{};           // q, t1, incl, t2_t1, f, colat, long, radius, relteff
  std::vector<double> l3_by_band;  // one per entry of the band list, in its order
};

[[nodiscard]] StartingValues read_starting_values(const std::filesystem::path& location,
                                                  std::span<const std::string> bands);

}  // namespace cbfit
