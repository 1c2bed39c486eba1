#pragma once
// A toy training set in the synthesiser's layout: smooth analytic stand-ins for the light curves,
// light fractions and radii, with the same structure (third light F = (1 - l3) F0 + l3,
// l_k = (1 - l3) l_k0 with l1_0 + l2_0 = 1, curves normalised to a maximum of 1). Used to develop
// and test the training pipeline without the physics. Deterministic in `seed`; pure.
#include <cstdint>
#include <string>
#include <vector>

#include "training_set.h"

namespace cbfit::train {

// The 19 band names of the shipped models, in the synthesiser's order.
const std::vector<std::string>& standard_band_names();

// `rows` parameter sets drawn uniformly over the training box, for the given bands.
TrainingSet make_toy_set(std::size_t rows, std::uint64_t seed, const std::vector<std::string>& bands);

}  // namespace cbfit::train
