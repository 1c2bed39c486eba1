// Cost of recording one sampler step in the chain store (grow, write, flush), per step.
//   bench_chain_store [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sampler/chain_store.h"

namespace {

// The process id in the name keeps benchmark processes that run at the same time from using one
// file; within a process both benchmarks take this path in turn.
std::filesystem::path bench_path() {
  return std::filesystem::temp_directory_path() / ("cbfit_bench_store_" + std::to_string(::getpid()) + ".h5");
}

// Arguments: walkers, parameters.
void BM_AppendStep(benchmark::State& state) {
  const auto walkers = static_cast<std::size_t>(state.range(0));
  const auto dim = static_cast<std::size_t>(state.range(1));
  const auto path = bench_path();
  std::vector<double> positions(walkers * dim, 0.5);
  const std::vector<double> log_probs(walkers, -1.0);
  const std::vector<double> accepted(walkers, 3.0);
  {
    // The store lives only inside this block, so it is destroyed before the file is removed below.
    cbfit::ChainStore store = cbfit::ChainStore::reset(path, walkers, dim);
    for (auto _ : state) {
      // Moves one coordinate so that successive steps do not carry identical positions; the
      // addition is part of the timed loop.
      positions[0] += 1.0;
      store.append_step(positions, log_probs, accepted);
    }
    state.counters["steps"] = static_cast<double>(store.iteration());
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_AppendStep)->Args({32, 11})->Args({64, 11})->Args({256, 14})->Unit(benchmark::kMicrosecond);

// Reading a whole chain back (steps x 32 walkers x 11 parameters).
void BM_ReadChain(benchmark::State& state) {
  const auto steps = static_cast<std::size_t>(state.range(0));
  const auto path = bench_path();
  {
    cbfit::ChainStore store = cbfit::ChainStore::reset(path, 32, 11);
    const std::vector<double> positions(32 * 11, 0.5);
    const std::vector<double> lnp(32, -1.0);
    // Filling runs before the timed loop, so only read_chain is measured; lnp serves for both
    // per-walker arguments.
    for (std::size_t s = 0; s < steps; ++s) store.append_step(positions, lnp, lnp);
  }
  // DoNotOptimize keeps the compiler from dropping a result that nothing else uses.
  for (auto _ : state) benchmark::DoNotOptimize(cbfit::read_chain(path));
  std::filesystem::remove(path);
}
BENCHMARK(BM_ReadChain)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
