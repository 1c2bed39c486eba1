// The two largest figures of a run, drawn and written as a run does: the chains figure of both
// stages (40 walkers, 3000 and 500 steps of random walks) and the corner plot of the 20,000
// stage-2 samples, for the given numbers of free parameters (default 10, the example's), or of
// the chain stores "step1.h5" and "step2.h5" of a finished run in FOLDER (then with the
// log-probability row). Prints seconds and the
// growth of the process's peak resident size per figure.
//   cbfit_figures_bench [parameters ...] [--run FOLDER] [--repeat N]
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "plotting/chains_figure.h"
#include "plotting/corner_plot.h"
#include "sampler/chain_store.h"  // read_chain

namespace {

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Walkers that wander about a level per parameter and settle after a few hundred steps.
cbfit::Chain random_walk_chain(std::size_t steps, std::size_t walkers, std::size_t dim, std::mt19937_64& rng) {
  std::normal_distribution<double> step(0.0, 1.0);
  cbfit::Chain chain{steps, walkers, dim, std::vector<double>(steps * walkers * dim)};
  for (std::size_t w = 0; w < walkers; ++w)
    for (std::size_t k = 0; k < dim; ++k) {
      double v = 10.0 * step(rng);
      for (std::size_t s = 0; s < steps; ++s) {
        v = 0.97 * v + step(rng);
        chain.data[(s * walkers + w) * dim + k] = static_cast<double>(k) + v;
      }
    }
  return chain;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> dims;
  int repeats = 1;
  std::filesystem::path run;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--repeat" && i + 1 < argc)
      repeats = std::atoi(argv[++i]);
    else if (arg == "--run" && i + 1 < argc)
      run = argv[++i];
    else
      dims.push_back(static_cast<std::size_t>(std::atoi(argv[i])));
  }
  if (!run.empty()) dims = {cbfit::read_chain(run / "step1.h5").dim};
  if (dims.empty()) dims.push_back(10);
  const auto dir = std::filesystem::temp_directory_path();
  for (const std::size_t dim : dims) {
    std::mt19937_64 rng(3);
    const cbfit::Chain stage1 =
        run.empty() ? random_walk_chain(3000, 40, dim, rng) : cbfit::read_chain(run / "step1.h5");
    const cbfit::Chain stage2 =
        run.empty() ? random_walk_chain(500, 40, dim, rng) : cbfit::read_chain(run / "step2.h5");
    // With a run's stores, the log-probability row as the run draws it.
    const cbfit::LogProbs lp1 = run.empty() ? cbfit::LogProbs{} : cbfit::read_log_prob(run / "step1.h5");
    const cbfit::LogProbs lp2 = run.empty() ? cbfit::LogProbs{} : cbfit::read_log_prob(run / "step2.h5");
    const cbfit::LogProbs* log_prob1 = run.empty() ? nullptr : &lp1;
    const cbfit::LogProbs* log_prob2 = run.empty() ? nullptr : &lp2;
    std::vector<double> samples(stage2.data);
    std::vector<std::string> labels;
    for (std::size_t k = 0; k < dim; ++k) labels.push_back(std::string(1, 'p').append(std::to_string(k)));
    for (int r = 0; r < repeats; ++r) {
      const double rss0 = peak_rss_mib();
      auto t0 = std::chrono::steady_clock::now();
      cbfit::draw_chains_figure({&stage1, 500, log_prob1}, {&stage2, 0, log_prob2}, labels,
                                dir / "cbfit-figures-bench-chains.png");
      const double chains_seconds = seconds_since(t0);
      const double rss1 = peak_rss_mib();
      t0 = std::chrono::steady_clock::now();
      cbfit::draw_corner(samples, stage2.steps * stage2.walkers, dim, labels, dir / "cbfit-figures-bench-corner.png");
      const double corner_seconds = seconds_since(t0);
      const double rss2 = peak_rss_mib();
      std::printf("%zu parameters: chains figure %.3f s (peak RSS +%.0f MiB), corner plot %.3f s (+%.0f MiB)\n", dim,
                  chains_seconds, rss1 - rss0, corner_seconds, rss2 - rss1);
    }
  }
  std::filesystem::remove(dir / "cbfit-figures-bench-chains.png");
  std::filesystem::remove(dir / "cbfit-figures-bench-corner.png");
  return 0;
}
