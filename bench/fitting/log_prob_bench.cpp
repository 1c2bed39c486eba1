// log_prob on a fit of realistic size against its floor, the bare model runs it needs; and on the
// shipped models (SDSS_g, SDSS_r, SDSS_i, 500 points each), today's likelihood against the one with
// the surrogates' own error: copies of the shipped light-curve models with a rank-k error factor
// appended to their metadata (k from CBFIT_BENCH_RANK, default 12).
// Lines before the last: "model_error/plain (shipped, k = K) = R"; last line: "log_prob/floor = R",
// R the ratio of the two median times.
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <optional>

#include "fitting/model_error.h"
#include "support/bench_problem.h"
#include "support/onnx_metadata.h"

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

std::size_t factor_rank() {
  if (const char* v = std::getenv("CBFIT_BENCH_RANK")) return static_cast<std::size_t>(std::max(1, std::atoi(v)));
  return 12;
}

// The shipped models, or their copies with an error factor of rank `rank` (0: the originals).
struct ShippedProblem {
  BenchProblem base{500};
  std::filesystem::path folder;
  std::vector<ModelSession> model_in;
  std::optional<ModelErrorTerms> terms;

  explicit ShippedProblem(std::size_t rank) {
    const std::filesystem::path shipped = std::filesystem::path(CBFIT_SOURCE_DIR) / "O_model";
    folder = std::filesystem::temp_directory_path() / ("cbfit-bench-model-error-" + std::to_string(rank));
    std::filesystem::create_directories(folder);
    std::string factor = "{\"phases\": 100, \"rank\": " + std::to_string(rank) + ", \"factor\": [";
    for (std::size_t i = 0; i < 100 * rank; ++i) {
      const double phase = static_cast<double>(i / rank) / 99.0;
      const double v = 1e-3 * std::cos(2 * std::numbers::pi * static_cast<double>(i % rank + 1) * phase);
      factor += (i ? "," : "") + std::to_string(v);
    }
    factor += "]}";
    for (const std::string& band : base.bands) {
      std::filesystem::path file = shipped / (band + "_lc.onnx");
      if (rank > 0) {
        const std::filesystem::path copy = folder / (band + "_lc.onnx");
        std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
        testing::append_onnx_metadata(copy, kFluxErrorFactorKey, factor);
        file = copy;
      }
      model_in.emplace_back(file, make_session_options(), ModelKind::light_curve);
    }
    if (rank > 0) terms = build_model_error(base.data, model_in, base.bands, {});
  }
  ~ShippedProblem() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  FitProblem problem() const {
    return FitProblem{&base.layout, &base.data, &model_in, &base.bands, terms ? &*terms : nullptr};
  }
};

void BM_shipped_plain(benchmark::State& state) {
  static const ShippedProblem p(0);
  LikelihoodWorkspace ws(p.problem());
  for (auto _ : state) benchmark::DoNotOptimize(log_prob(p.base.theta, p.base.box, p.problem(), ws));
  state.SetItemsProcessed(state.iterations());
}

void BM_shipped_model_error(benchmark::State& state) {
  static const ShippedProblem p(factor_rank());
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
    std::printf("model_error/plain (shipped, k = %zu) = %.3f\n", cbfit::bench::factor_rank(),
                m.at("BM_shipped_model_error") / m.at("BM_shipped_plain"));
  if (m.count("BM_log_prob") && m.count("BM_floor_bare_runs"))
    std::printf("log_prob/floor = %.3f\n", m.at("BM_log_prob") / m.at("BM_floor_bare_runs"));
  return 0;
}
