// Cost of a stage's convergence figures on a chain of calibration size (4500 kept steps of 30
// walkers and 13 parameters, AR(1) series): the integrated autocorrelation times alone, and the
// rank-normalised split R-hat with the bulk and tail effective sample sizes.
#include <benchmark/benchmark.h>

#include <random>

#include "fitting/convergence.h"

namespace {

cbfit::Chain ar1_chain(std::size_t steps, std::size_t walkers, std::size_t dim) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal(0.0, 1.0);
  cbfit::Chain c{steps, walkers, dim, std::vector<double>(steps * walkers * dim)};
  std::vector<double> x(walkers * dim, 0.0);
  for (std::size_t s = 0; s < steps; ++s)
    for (std::size_t i = 0; i < walkers * dim; ++i) c.data[s * walkers * dim + i] = x[i] = 0.95 * x[i] + normal(rng);
  return c;
}

const cbfit::Chain& chain() {
  static const cbfit::Chain c = ar1_chain(4500, 30, 13);
  return c;
}

void BM_IntegratedTime(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(cbfit::integrated_time(chain()));
}
BENCHMARK(BM_IntegratedTime)->Unit(benchmark::kMillisecond);

void BM_RankDiagnostics(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(cbfit::rank_diagnostics(chain()));
}
BENCHMARK(BM_RankDiagnostics)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
