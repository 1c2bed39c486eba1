// log_prob on a fit of realistic size against its floor, the bare model runs it needs.
// Last line: "log_prob/floor = R", R the ratio of the two median times.
#include <cstdlib>

#include "support/bench_problem.h"

namespace cbfit::bench {
namespace {

// CBFIT_BENCH_INTRA_OP=n runs the sessions with n intra-op threads, for comparing settings.
SessionSettings settings_under_test() {
  SessionSettings s;
  if (const char* v = std::getenv("CBFIT_BENCH_INTRA_OP")) s.intra_op_threads = std::atoi(v);
  if (const char* v = std::getenv("CBFIT_BENCH_ARENA")) s.cpu_mem_arena = std::atoi(v) != 0;
  return s;
}

void BM_log_prob(benchmark::State& state) {
  static const BenchProblem p(500, settings_under_test());
  LikelihoodWorkspace ws(p.problem());
  for (auto _ : state) benchmark::DoNotOptimize(log_prob(p.theta, p.box, p.problem(), ws));
  state.SetItemsProcessed(state.iterations());
}

void BM_floor_bare_runs(benchmark::State& state) {
  static const BenchProblem p(500, settings_under_test());
  BareRuns runs(p.model_in);
  for (auto _ : state) runs.run_all();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_log_prob)->Repetitions(9)->ReportAggregatesOnly(true)->MinTime(0.2);
BENCHMARK(BM_floor_bare_runs)->Repetitions(9)->ReportAggregatesOnly(true)->MinTime(0.2);

}  // namespace
}  // namespace cbfit::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  cbfit::bench::MedianCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto& m = reporter.medians;
  if (m.count("BM_log_prob") && m.count("BM_floor_bare_runs"))
    std::printf("log_prob/floor = %.3f\n", m.at("BM_log_prob") / m.at("BM_floor_bare_runs"));
  return 0;
}
