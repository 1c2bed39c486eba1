#pragma once
// The sampler's random draws, spelled out here rather than taken from <random>'s distributions,
// whose algorithms differ between standard libraries: a seed then gives the same chain everywhere.
#include <cstddef>
#include <random>
#include <vector>

namespace cbfit {

// Uniform on [0, 1), from the top 53 bits of one draw.
[[nodiscard]] double uniform01(std::mt19937_64& rng);

// Uniform integer in [0, n), n > 0, without modulo bias.
[[nodiscard]] std::size_t uniform_below(std::mt19937_64& rng, std::size_t n);

// Standard normal, by the Box-Muller transform of two uniform draws (the sine branch unused).
[[nodiscard]] double standard_normal(std::mt19937_64& rng);

// Fisher-Yates shuffle, from the last position down.
void shuffle(std::vector<std::size_t>& values, std::mt19937_64& rng);

}  // namespace cbfit
