// The batched log-probability at the example's scale: three bands (SDSS_g, SDSS_r, SDSS_i) of 300
// observed points on the shipped models, a half-ensemble of 20 positions per call. Against its
// floor, bare batched runs of the same 20 rows (one run per band on caller-owned tensors); and
// the spline's cost per observed point, one spline at a time (GridSpline at each phase) and a
// batch of 20 at once (GridSplineBatch at located phases).
// Also the likelihood with the surrogates' own error (the factors the shipped models' metadata
// states) against the plain one, on the same batch, timed side by side: "batched model_error/plain
// (shipped) = R".
// Last line: "batched log_prob/floor = R", per walker, R the ratio of the median times of the two
// timed side by side (interleaved).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <utility>

#include "likelihood/model_error.h"
#include "likelihood/spline_batch.h"
#include "model/batch_runner.h"
#include "support/bench_problem.h"

namespace cbfit::bench {
namespace {

constexpr std::size_t kHalf = 20;
constexpr std::size_t kPoints = 300;

const BenchProblem& problem() {
  static const BenchProblem p(kPoints);
  return p;
}

// kHalf positions around the problem's theta, all inside its box.
std::vector<double> half_ensemble() { return problem().positions_near_theta(kHalf); }

void BM_batched_log_prob(benchmark::State& state) {
  const BenchProblem& p = problem();
  const std::vector<double> positions = half_ensemble();
  LikelihoodWorkspace ws(p.problem(), kHalf);
  std::vector<double> out(kHalf);
  for (auto _ : state) {
    log_prob_batch(positions, p.box, p.problem(), ws, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kHalf));
}

std::vector<BatchRunner> floor_runners() {
  const BenchProblem& p = problem();
  const std::vector<double> positions = half_ensemble();
  const std::size_t dim = p.theta.size();
  std::vector<BatchRunner> runners;
  for (std::size_t b = 0; b < p.lc_sessions.size(); ++b) {
    runners.emplace_back(p.lc_sessions[b], kHalf);
    for (std::size_t r = 0; r < kHalf; ++r) {
      const FullParameters params = full_parameters(std::span<const double>(positions).subspan(r * dim, dim), p.layout);
      const auto row = model_row(params.shared_values, params.l3_values[b]);
      const std::span<float> in = runners.back().input_row(r);
      for (std::size_t k = 0; k < row.size(); ++k) in[k] = static_cast<float>(row[k]);
    }
  }
  return runners;
}

void BM_floor_batched_runs(benchmark::State& state) {
  std::vector<BatchRunner> runners = floor_runners();
  for (auto _ : state)
    for (BatchRunner& runner : runners) benchmark::DoNotOptimize(runner.run(kHalf).data());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kHalf));
}

struct SplineCase {
  std::vector<float> curves;
  std::vector<double> phases, flux, err;
  SplineCase() {
    std::mt19937_64 rng(2);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (std::size_t i = 0; i < kHalf * kModelGridSize; ++i) curves.push_back(static_cast<float>(0.9 + 0.1 * u(rng)));
    for (std::size_t i = 0; i < 10000; ++i) phases.push_back(u(rng));
    std::sort(phases.begin(), phases.end());
    flux.assign(phases.size(), 0.95);
    err.assign(phases.size(), 0.01);
  }
};

// Per point and curve: one GridSpline evaluated at each phase (the phase located every time).
void BM_spline_single(benchmark::State& state) {
  static const SplineCase c;
  GridSpline spline;
  spline.fit(std::span<const float>(c.curves).first<kModelGridSize>());
  for (auto _ : state) {
    double chi2 = 0.0;
    for (std::size_t i = 0; i < c.phases.size(); ++i) {
      const double r = (c.flux[i] - spline(c.phases[i])) / c.err[i];
      chi2 += r * r;
    }
    benchmark::DoNotOptimize(chi2);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.phases.size()));
}

// Per point and curve: kHalf curves at once at located phases (the fit of the curves included).
void BM_spline_batch(benchmark::State& state) {
  static const SplineCase c;
  const GridPhases at(c.phases);
  GridSplineBatch batch(kHalf);
  std::vector<double> chi2(kHalf);
  for (auto _ : state) {
    batch.fit(c.curves, kHalf);
    batch.chi_squares(at, c.flux, c.err, chi2);
    benchmark::DoNotOptimize(chi2.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.phases.size() * kHalf));
}

BENCHMARK(BM_spline_single)->Repetitions(5)->ReportAggregatesOnly(true)->MinTime(0.2);
BENCHMARK(BM_spline_batch)->Repetitions(5)->ReportAggregatesOnly(true)->MinTime(0.2);
BENCHMARK(BM_batched_log_prob)->Repetitions(9)->ReportAggregatesOnly(true)->MinTime(0.2);
BENCHMARK(BM_floor_batched_runs)->Repetitions(9)->ReportAggregatesOnly(true)->MinTime(0.2);

// Rounds of `first` then `second`, each call timed, so that the load of the machine falls on both
// alike. Returns the medians in seconds (first, second).
template <class First, class Second>
std::pair<double, double> interleaved_medians(std::size_t rounds, First&& first, Second&& second) {
  std::vector<double> first_times, second_times;
  using clock = std::chrono::steady_clock;
  for (std::size_t i = 0; i < rounds; ++i) {
    const auto t0 = clock::now();
    first();
    const auto t1 = clock::now();
    second();
    const auto t2 = clock::now();
    first_times.push_back(std::chrono::duration<double>(t1 - t0).count());
    second_times.push_back(std::chrono::duration<double>(t2 - t1).count());
  }
  const auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  return {median(first_times), median(second_times)};
}

// The two side by side: rounds of one batched call and one floor call. Returns the medians in
// seconds (batched, floor).
std::pair<double, double> interleaved(std::size_t rounds) {
  const BenchProblem& p = problem();
  const std::vector<double> positions = half_ensemble();
  LikelihoodWorkspace ws(p.problem(), kHalf);
  std::vector<double> out(kHalf);
  std::vector<BatchRunner> runners = floor_runners();
  return interleaved_medians(
      rounds, [&] { log_prob_batch(positions, p.box, p.problem(), ws, out); },
      [&] {
        for (BatchRunner& runner : runners) benchmark::DoNotOptimize(runner.run(kHalf).data());
      });
}

// The likelihood with and without the models' own error, alternately on the same batch. Returns
// the medians in seconds (with, without).
std::pair<double, double> interleaved_model_error(std::size_t rounds) {
  const BenchProblem& p = problem();
  const ModelErrorTerms terms = build_model_error(p.data, p.lc_sessions, p.bands, {});
  if (!terms.bands_without_error.empty()) std::printf("warning: a model states no error factor\n");
  const FitProblem plain = p.problem();
  FitProblem with_error = plain;
  with_error.model_error = &terms;
  const std::vector<double> positions = half_ensemble();
  LikelihoodWorkspace plain_ws(plain, kHalf), error_ws(with_error, kHalf);
  std::vector<double> out(kHalf);
  return interleaved_medians(
      rounds, [&] { log_prob_batch(positions, p.box, with_error, error_ws, out); },
      [&] { log_prob_batch(positions, p.box, plain, plain_ws, out); });
}

// The optional fitted terms against the likelihood without them, each alternately on the same
// batch with the models' own error (as in full mode): the phase offset, the three bands' error
// scales, a Gaussian prior on t1. Returns (with, without) medians per variant.
struct ExtensionTimes {
  const char* name;
  std::size_t added;  // parameters the variant adds
  double with = 0.0, without = 0.0;
};
std::vector<ExtensionTimes> interleaved_extensions(std::size_t rounds) {
  const BenchProblem& p = problem();
  const std::vector<double> base_positions = half_ensemble();
  const std::size_t dim = p.theta.size();
  std::vector<ExtensionTimes> results;
  for (const int variant : {0, 1, 2}) {
    ParameterLayout layout = p.layout;
    std::vector<Range> box = p.box;
    std::vector<ThetaPrior> priors;
    std::vector<double> positions;
    std::size_t added = 0;
    if (variant == 0) {
      layout.phase_offset = true;
      box.push_back({-0.02, 0.02});
      added = 1;
    } else if (variant == 1) {
      layout.error_scale = true;
      for (std::size_t b = 0; b < p.bands.size(); ++b) box.push_back({0.5, 5});
      added = p.bands.size();
    } else {
      priors.push_back({1, 6000, 150});
    }
    for (std::size_t r = 0; r < kHalf; ++r) {
      positions.insert(positions.end(), base_positions.begin() + static_cast<std::ptrdiff_t>(r * dim),
                       base_positions.begin() + static_cast<std::ptrdiff_t>((r + 1) * dim));
      for (std::size_t k = 0; k < added; ++k)
        positions.push_back(variant == 0 ? 0.003 * (static_cast<double>(r) / kHalf - 0.5)
                                         : 1.0 + 0.01 * static_cast<double>(r));
    }
    const ModelErrorTerms base_terms = build_model_error(p.data, p.lc_sessions, p.bands, {}, kFullModeErrorScale);
    const ModelErrorTerms terms =
        build_model_error(p.data, p.lc_sessions, p.bands, {}, kFullModeErrorScale, variant == 1);
    FitProblem base = p.problem();
    base.model_error = &base_terms;
    FitProblem extended = base;
    extended.layout = &layout;
    extended.model_error = &terms;
    extended.priors = &priors;
    LikelihoodWorkspace base_ws(base, kHalf), extended_ws(extended, kHalf);
    std::vector<double> out(kHalf);
    const auto [with, without] = interleaved_medians(
        rounds, [&] { log_prob_batch(positions, box, extended, extended_ws, out); },
        [&] { log_prob_batch(base_positions, p.box, base, base_ws, out); });
    results.push_back({variant == 0   ? "phase_offset"
                       : variant == 1 ? "error_scale"
                                      : "prior(t1)",
                       added, with, without});
  }
  return results;
}

}  // namespace
}  // namespace cbfit::bench

int main(int argc, char** argv) {
  // The example's models unless the caller names others.
  setenv("CBFIT_BENCH_MODELS", CBFIT_SOURCE_DIR "/O_model", 0);
  benchmark::Initialize(&argc, argv);
  cbfit::bench::MedianCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto& m = reporter.medians;
  using cbfit::bench::kHalf;
  if (m.count("BM_spline_single") && m.count("BM_spline_batch")) {
    // The medians are times per iteration in nanoseconds: 10,000 points, times kHalf for the batch.
    std::printf("spline: %.2f ns per point one curve at a time, %.2f ns per point and curve in batches of %zu\n",
                m.at("BM_spline_single") / 10000.0, m.at("BM_spline_batch") / (10000.0 * kHalf), kHalf);
  }
  {
    // The batched path against the single-position one on the same positions.
    using namespace cbfit;
    const bench::BenchProblem& p = bench::problem();
    const std::vector<double> positions = bench::half_ensemble();
    LikelihoodWorkspace batch_ws(p.problem(), kHalf), one_ws(p.problem());
    std::vector<double> out(kHalf);
    log_prob_batch(positions, p.box, p.problem(), batch_ws, out);
    double largest = 0.0;
    std::size_t equal = 0;
    for (std::size_t r = 0; r < kHalf; ++r) {
      const double one = log_prob(std::span<const double>(positions).subspan(r * p.theta.size(), p.theta.size()), p.box,
                                  p.problem(), one_ws);
      largest = std::max(largest, std::abs(one - out[r]) / std::abs(one));
      equal += one == out[r] ? 1 : 0;
    }
    std::printf("batched against single-position log_prob: %zu of %zu equal, largest relative difference %.3g\n", equal,
                kHalf, largest);
  }
  {
    const auto [with_error, plain] = cbfit::bench::interleaved_model_error(3000);
    std::printf(
        "interleaved, medians of 3000 rounds: batched log_prob with the model error %.2f us per walker, "
        "plain %.2f us per walker\n",
        with_error * 1e6 / kHalf, plain * 1e6 / kHalf);
    std::printf("batched model_error/plain (shipped) = %.3f\n", with_error / plain);
  }
  for (const auto& e : cbfit::bench::interleaved_extensions(3000))
    std::printf("batched %s/without (model error, %zu added parameter(s)) = %.3f: %.2f against %.2f us per walker\n",
                e.name, e.added, e.with / e.without, e.with * 1e6 / kHalf, e.without * 1e6 / kHalf);
  const auto [batched, floor] = cbfit::bench::interleaved(3000);
  std::printf("interleaved, medians of 3000 rounds: batched log_prob %.2f us per walker, floor %.2f us per walker\n",
              batched * 1e6 / kHalf, floor * 1e6 / kHalf);
  std::printf("batched log_prob/floor = %.3f\n", batched / floor);
  return 0;
}
