#pragma once
// The values of an ensemble run as the chain store holds them (sampler/chain_store.h):
// plain row-major arrays that own their values. Element access does no bounds check.
#include <cstddef>
#include <vector>

namespace cbfit {

// A stored chain: steps x walkers x dim values, row-major, element [s][w][k] at
// (s * walkers + w) * dim + k.
struct Chain {
  std::size_t steps = 0;
  std::size_t walkers = 0;
  std::size_t dim = 0;
  std::vector<double> data;

  [[nodiscard]] double at(std::size_t s, std::size_t w, std::size_t k) const {
    return data[(s * walkers + w) * dim + k];
  }
};

// Log-probabilities: steps x walkers values, element [s][w] at s * walkers + w.
struct LogProbs {
  std::size_t steps = 0;
  std::size_t walkers = 0;
  std::vector<double> data;

  [[nodiscard]] double at(std::size_t s, std::size_t w) const { return data[s * walkers + w]; }
};

}  // namespace cbfit
