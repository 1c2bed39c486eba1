// The rows of the posterior sample table: 32 walkers x 1000 steps of 3 bands on the realistic-size
// fixture models, one passband-luminosity run per band and one radius-and-potential run per row,
// each row appended to the file. Prints rows per second and, last, "rows/floor = R": the time of
// the rows over that of the bare model runs they need.
#include <chrono>
#include <cstdio>

#include "plotting/corner_plot.h"
#include "results/sample_table.h"
#include "support/bench_problem.h"

int main() {
  using namespace cbfit;
  const bench::BenchProblem p;
  const std::size_t rows = 32 * 1000, dim = p.theta.size();
  std::vector<double> samples(rows * dim);
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t k = 0; k < dim; ++k) samples[r * dim + k] = p.box[k].low + u(rng) * (p.box[k].high - p.box[k].low);

  const ModelSession r_model(bench::realistic_models() / "model_r1_r2.onnx", make_session_options(),
                             ModelKind::radius_potential);
  const auto path = std::filesystem::temp_directory_path() / "cbfit-rows-bench.csv";
  std::filesystem::remove(path);
  PropertyEvaluator evaluator(p.layout, p.luminosity_sessions, r_model);
  const auto t0 = std::chrono::steady_clock::now();
  append_sample_rows(samples, rows, dim, evaluator, path, false);
  const double rows_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  std::vector<ModelSession> all;
  for (const auto& b : p.bands)
    all.emplace_back(bench::realistic_models() / (b + "_pblum.onnx"), make_session_options(),
                     ModelKind::passband_luminosity);
  all.emplace_back(bench::realistic_models() / "model_r1_r2.onnx", make_session_options(), ModelKind::radius_potential);
  bench::BareRuns bare(all);
  const auto t1 = std::chrono::steady_clock::now();
  for (std::size_t r = 0; r < rows; ++r) bare.run_all();
  const double floor_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();

  // The two figures of a run of this size: the corner plot of the samples and the light-curve figure.
  const auto corner = std::filesystem::temp_directory_path() / "cbfit-rows-bench-corner.png";
  const auto t2 = std::chrono::steady_clock::now();
  std::vector<std::string> labels;
  for (std::size_t k = 0; k < dim; ++k) labels.push_back("p" + std::to_string(k));
  draw_corner(samples, rows, dim, labels, corner);
  const double corner_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t2).count();
  std::filesystem::remove(corner);
  std::printf("corner plot of %zu samples x %zu parameters: %.3f s\n", rows, dim, corner_seconds);

  std::printf("sample rows: %.0f rows/s (%zu rows in %.3f s; bare model runs %.3f s; together %.3f s)\n",
              static_cast<double>(rows) / rows_seconds, rows, rows_seconds, floor_seconds,
              rows_seconds + floor_seconds);
  std::printf("rows/floor = %.3f\n", rows_seconds / floor_seconds);
  std::filesystem::remove(path);
  return 0;
}
