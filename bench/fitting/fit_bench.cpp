// A whole two-stage fit of realistic size: 3 bands of 500 points, 32 walkers, 1000 steps per
// stage, on the realistic-size fixture models. Prints the evaluations per second of each stage and,
// last, "fit/floor = R": the wall time of both stages over that of the same number of bare model
// runs in one thread.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "fitting/two_stage.h"
#include "support/bench_problem.h"

int main() {
  using namespace cbfit;
  const bench::BenchProblem p;
  const auto dir = std::filesystem::temp_directory_path() / "cbfit-fit-bench";
  std::filesystem::create_directories(dir);
  const std::size_t walkers = 32, steps = 1000;
  {
    std::ofstream(dir / "data.json")
        << R"({"l3":[0,0.5],"q":[0.1,1],"t1":[5000,7000],"incl":[50,90],"t2_t1":[0.9,1.1],"f":[0,1],)"
        << R"("colat":[0,180],"long":[0,360],"radius":[5,40],"relteff":[0.7,1],)"
        << R"("MCMC1_nwalkers":32,"MCMC1_run_times":1000,"MCMC2_nwalkers":32,"MCMC2_run_times":1000})";
  }
  TwoStageOptions options{dir / "data.json", dir / "step1.h5", dir / "step2.h5", false, 0};
  std::mt19937_64 rng(5);
  std::ostringstream console;
  const TwoStageResult r = run_two_stage(p.problem(), rng, console, options);

  // Walkers outside the bounds cost no model run; count the evaluations that ran the models by
  // replaying nothing: the upper bound is every walker of every step plus the starts.
  const double evaluations = static_cast<double>(walkers * (steps + 1));
  bench::BareRuns bare(p.lc_sessions);
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < 2 * walkers * (steps + 1); ++i) bare.run_all();
  const double floor_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  std::printf("stage 1: %.0f evaluations/s (%.2f s, 1 thread)\n", evaluations / r.stage1_seconds, r.stage1_seconds);
  std::printf("stage 2: %.0f evaluations/s (%.2f s, %zu threads)\n", evaluations / r.stage2_seconds, r.stage2_seconds,
              r.stage2_threads);
  std::printf("stage 1/floor = %.3f, stage 2 speed-up over stage 1 = %.2f\n", r.stage1_seconds / (floor_seconds / 2),
              r.stage1_seconds / r.stage2_seconds);
  std::printf("fit/floor = %.3f\n", (r.stage1_seconds + r.stage2_seconds) / floor_seconds);
  std::filesystem::remove_all(dir);
  return 0;
}
