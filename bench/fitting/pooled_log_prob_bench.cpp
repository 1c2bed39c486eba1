// Stage 2's evaluation against stage 1's, at the example's scale: three bands (SDSS_g, SDSS_r,
// SDSS_i) of 300 observed points on the shipped models, a half-ensemble of 20 positions per call.
// The pooled log-probability on a pool of every core (stage 2) and the batched one in the calling
// thread (stage 1) run in alternating blocks of calls, each block timed, so that the load of the
// machine falls on both alike; a block keeps the pool's workers awake between its calls, as the
// half-steps of a sampler do.
// Last line: "pooled log_prob speed-up (N workers over 1) = R", R the median over the rounds of
// the single-thread block's time over the pooled block's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "likelihood/pooled_log_prob.h"
#include "support/bench_problem.h"

namespace {

constexpr std::size_t kHalf = 20;
constexpr std::size_t kPoints = 300;
constexpr std::size_t kCallsPerBlock = 50;
constexpr std::size_t kRounds = 400;

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  using namespace cbfit;
  // The example's models unless the caller names others.
  setenv("CBFIT_BENCH_MODELS", CBFIT_SOURCE_DIR "/O_model", 0);
  const bench::BenchProblem p(kPoints);
  const std::vector<double> positions = p.positions_near_theta(kHalf);
  const std::size_t workers = std::max(2u, std::thread::hardware_concurrency());
  ThreadPool pool(workers);
  PooledLogProb pooled(p.problem(), p.box, kHalf, workers, pool);
  LikelihoodWorkspace ws(p.problem(), kHalf);
  std::vector<double> pooled_out(kHalf), single_out(kHalf);

  using clock = std::chrono::steady_clock;
  std::vector<double> pooled_times, single_times, ratios;
  for (std::size_t round = 0; round < kRounds; ++round) {
    const auto t0 = clock::now();
    for (std::size_t c = 0; c < kCallsPerBlock; ++c) pooled(positions, pooled_out);
    const auto t1 = clock::now();
    for (std::size_t c = 0; c < kCallsPerBlock; ++c) log_prob_batch(positions, p.box, p.problem(), ws, single_out);
    const auto t2 = clock::now();
    pooled_times.push_back(std::chrono::duration<double>(t1 - t0).count());
    single_times.push_back(std::chrono::duration<double>(t2 - t1).count());
    ratios.push_back(single_times.back() / pooled_times.back());
  }
  if (pooled_out != single_out) std::printf("warning: the pooled and single-thread values differ\n");
  const double per_walker = 1e6 / static_cast<double>(kCallsPerBlock * kHalf);
  std::ifstream loadavg("/proc/loadavg");
  std::string load = "?";
  std::getline(loadavg, load);
  std::printf("load: %s\n", load.c_str());
  std::printf(
      "medians of %zu rounds of %zu calls: pooled (%zu workers) %.2f us per walker, single thread %.2f us per "
      "walker\n",
      kRounds, kCallsPerBlock, workers, median(pooled_times) * per_walker, median(single_times) * per_walker);
  std::printf("pooled log_prob speed-up (%zu workers over 1) = %.3f\n", workers, median(ratios));
  return 0;
}
