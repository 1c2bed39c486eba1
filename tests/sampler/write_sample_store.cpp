// Writes a chain store from a short run on a correlated Gaussian, and beside it a text file of
// what the sampler itself reports, for read_store.py to compare through Python's emcee.
//   write_sample_store <store.h5> <expected.txt>
// The text file holds whitespace-separated numbers: steps, walkers, dim, then the chain
// [s][w][k], the log-probabilities [s][w] and the acceptance fractions [w].
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <random>

#include "sampler/ensemble_sampler.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: write_sample_store <store.h5> <expected.txt>\n";
    return 2;
  }
  try {
    constexpr std::size_t kWalkers = 16;
    constexpr std::size_t kDim = 3;
    constexpr std::size_t kSteps = 400;
    cbfit::ChainStore store = cbfit::ChainStore::reset(argv[1], kWalkers, kDim);
    cbfit::ThreadPool pool(2);
    cbfit::EnsembleSampler sampler(
        kWalkers, kDim,
        [](std::span<const double> x, std::size_t) {
          const double a = x[0];
          const double b = (x[1] - 0.5 * x[0]) / 0.8;
          const double c = x[2] + 1.0;
          return -0.5 * (a * a + b * b + c * c);
        },
        &store, &pool);
    std::mt19937_64 rng(424242);
    std::normal_distribution<double> normal(0.0, 0.1);
    std::vector<double> initial(kWalkers * kDim);
    for (double& v : initial) v = normal(rng);
    sampler.run_mcmc(initial, kSteps, rng, false);

    std::ofstream out(argv[2]);
    out.precision(17);
    out << kSteps << ' ' << kWalkers << ' ' << kDim << '\n';
    for (const double v : sampler.get_chain().data) out << v << '\n';
    for (const double v : sampler.get_log_prob().data) out << v << '\n';
    for (const double v : sampler.acceptance_fraction()) out << v << '\n';
    if (!out) {
      std::cerr << "write_sample_store: cannot write " << argv[2] << '\n';
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "write_sample_store: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
