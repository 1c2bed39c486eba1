// log_prob on a fit of realistic size against its floor, the bare model runs it needs; and on the
// shipped models (SDSS_g, SDSS_r, SDSS_i, 500 points each), the plain likelihood against the one with
// the surrogates' own error, as the models' metadata states it.
// Lines before the last: "model_error/plain (shipped) = R"; last line: "log_prob/floor = R",
// R the ratio of the two median times.
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "likelihood/model_error.h"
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
  BareRuns runs(p.lc_sessions);
  for (auto _ : state) runs.run_all();
  state.SetItemsProcessed(state.iterations());
}

// The shipped models as they are. With the model error, the likelihood takes each light-curve
// model's own error factor from its metadata (rank 15-19 in the shipped files).
struct ShippedProblem {
  BenchProblem base{500};
  std::vector<ModelSession> lc_sessions;
  std::optional<ModelErrorTerms> terms;

  explicit ShippedProblem(bool with_model_error) {
    const std::filesystem::path shipped = std::filesystem::path(CBFIT_SOURCE_DIR) / "O_model";
    for (const std::string& band : base.bands)
      lc_sessions.emplace_back(shipped / (band + "_lc.onnx"), make_session_options(), ModelKind::light_curve);
    if (with_model_error) terms = build_model_error(base.data, lc_sessions, base.bands, {});
  }
  FitProblem problem() const {
    return FitProblem{&base.layout, &base.data, &lc_sessions, &base.bands, terms ? &*terms : nullptr};
  }
};

void BM_shipped_plain(benchmark::State& state) {
  static const ShippedProblem p(false);
  LikelihoodWorkspace ws(p.problem());
  for (auto _ : state) benchmark::DoNotOptimize(log_prob(p.base.theta, p.base.box, p.problem(), ws));
  state.SetItemsProcessed(state.iterations());
}

void BM_shipped_model_error(benchmark::State& state) {
  static const ShippedProblem p(true);
  LikelihoodWorkspace ws(p.problem());
  for (auto _ : state) benchmark::DoNotOptimize(log_prob(p.base.theta, p.base.box, p.problem(), ws));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_shipped_plain)->Repetitions(9)->ReportAggregatesOnly(true)->MinTime(0.2);
BENCHMARK(BM_shipped_model_error)->Repetitions(9)->ReportAggregatesOnly(true)->MinTime(0.2);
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
  if (m.count("BM_shipped_plain") && m.count("BM_shipped_model_error"))
    std::printf("model_error/plain (shipped) = %.3f\n", m.at("BM_shipped_model_error") / m.at("BM_shipped_plain"));
  if (m.count("BM_log_prob") && m.count("BM_floor_bare_runs"))
    std::printf("log_prob/floor = %.3f\n", m.at("BM_log_prob") / m.at("BM_floor_bare_runs"));
  return 0;
}
