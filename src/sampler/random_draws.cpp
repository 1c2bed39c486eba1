/*
 * Turns raw 64-bit generator outputs into uniforms, bounded integers, normals and permutations;
 * shuffle builds on uniform_below, standard_normal on uniform01.
 */
#include "sampler/random_draws.h"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>

namespace cbfit {

double uniform01(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

std::size_t uniform_below(std::mt19937_64& rng, std::size_t n) {
  const std::uint64_t range = n;
  const std::uint64_t threshold = (0 - range) % range;  // 2^64 mod n
  while (true) {
    const std::uint64_t r = rng();
    // For n = 10 the threshold is 6: rejecting 0 to 5 leaves a multiple of 10 values, so
    // remainders are equally likely.
    if (r >= threshold) return static_cast<std::size_t>(r % range);
  }
}

double standard_normal(std::mt19937_64& rng) {
  const double u1 = 1.0 - uniform01(rng);  // in (0, 1]: the logarithm stays finite
  const double u2 = uniform01(rng);
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

void shuffle(std::vector<std::size_t>& values, std::mt19937_64& rng) {
  for (std::size_t i = values.size(); i > 1; --i) {
    std::swap(values[i - 1], values[uniform_below(rng, i)]);
  }
}

}  // namespace cbfit
