// Writes a chain store from a run on a strongly correlated Gaussian, and beside it the
// integrated autocorrelation times that cbfit's diagnostics compute from that stored chain, for
// check_autocorr.py to compare with Python emcee's get_autocorr_time.
//   write_autocorr_store <store.h5> <expected.txt>
// The text file holds lines "discard tau_1 ... tau_dim", for several burn-ins.
#include <exception>
#include <fstream>
#include <iostream>
#include <random>

#include "fitting/convergence.h"
#include "sampler/ensemble_sampler.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: write_autocorr_store <store.h5> <expected.txt>\n";
    return 2;
  }
  try {
    constexpr std::size_t kWalkers = 12;
    constexpr std::size_t kDim = 3;
    constexpr std::size_t kSteps = 1500;
    {
      cbfit::ChainStore store = cbfit::ChainStore::reset(argv[1], kWalkers, kDim);
      cbfit::EnsembleSampler sampler(
          kWalkers, kDim,
          [](std::span<const double> x, std::size_t) {
            // Correlation 0.995 between the first two, different scales for the third.
            const double a = x[0];
            const double b = (x[1] - 0.995 * x[0]) / 0.0999;
            const double c = (x[2] - 3.0) / 20.0;
            return -0.5 * (a * a + b * b + c * c);
          },
          &store);
      std::mt19937_64 rng(99);
      std::normal_distribution<double> normal(0.0, 0.1);
      std::vector<double> initial(kWalkers * kDim);
      for (double& v : initial) v = normal(rng);
      sampler.run_mcmc(initial, kSteps, rng, false);
    }
    // The figures come from the store as written, as the program computes them.
    const cbfit::Chain chain = cbfit::read_chain(argv[1]);
    std::ofstream out(argv[2]);
    out.precision(17);
    for (const std::size_t discard : {std::size_t{0}, std::size_t{500}, std::size_t{1400}}) {
      cbfit::Chain kept = chain;
      kept.steps = chain.steps - discard;
      kept.data.erase(kept.data.begin(), kept.data.begin() + static_cast<std::ptrdiff_t>(discard * kWalkers * kDim));
      out << discard;
      for (const double tau : cbfit::integrated_time(kept)) out << ' ' << tau;
      out << '\n';
    }
    if (!out) {
      std::cerr << "write_autocorr_store: cannot write " << argv[2] << '\n';
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "write_autocorr_store: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
