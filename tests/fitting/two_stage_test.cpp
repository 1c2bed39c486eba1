#include "fitting/two_stage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "fitting/stats.h"
#include "model/resource_paths.h"
#include "support/error_message.h"
#include "support/temp_dir.h"
#include "util/errors.h"

namespace cbfit {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

TEST(BestWalker, HighestMeanWinsAndTheLowestIndexBreaksTies) {
  // Two kept steps of four walkers: walkers 1 and 3 share the highest mean.
  const LogProbs kept{2, 4, {-5.0, -1.0, -3.0, -2.0, -5.0, -3.0, -3.0, -2.0}};
  EXPECT_EQ(best_walker(kept), 1u);
  const LogProbs all_equal{1, 3, {-1.0, -1.0, -1.0}};
  EXPECT_EQ(best_walker(all_equal), 0u);
  const LogProbs minus_infinity_first{1, 2, {-std::numeric_limits<double>::infinity(), -7.0}};
  EXPECT_EQ(best_walker(minus_infinity_first), 1u);
}

TEST(Stage1Box, RunsFromThe16thToThe84thPercentileOfTheBestWalker) {
  // One kept step (S1 = 501): zero width at that value.
  const Chain one{1, 2, 2, {1.0, 2.0, 3.0, 4.0}};
  const auto box1 = stage1_box(one, 1);
  EXPECT_EQ(box1[0].low, 3.0);
  EXPECT_EQ(box1[0].high, 3.0);
  EXPECT_EQ(box1[1].low, 4.0);
  // Two kept values a <= b: a + 0.16 (b - a) and a + 0.84 (b - a), whatever their order.
  const Chain two{2, 1, 1, {5.0, 1.0}};
  const auto box2 = stage1_box(two, 0);
  EXPECT_DOUBLE_EQ(box2[0].low, 1.0 + 0.16 * 4.0);
  EXPECT_DOUBLE_EQ(box2[0].high, 1.0 + 0.84 * 4.0);
  // A parameter that never changed gives a box of zero width.
  const Chain constant{3, 1, 2, {7.0, 1.0, 7.0, 2.0, 7.0, 3.0}};
  const auto box3 = stage1_box(constant, 0);
  EXPECT_EQ(box3[0].low, 7.0);
  EXPECT_EQ(box3[0].high, 7.0);
  EXPECT_DOUBLE_EQ(box3[1].low, 1.32);
  EXPECT_DOUBLE_EQ(box3[1].high, 2.68);
}

TEST(Starts, UniformWithinTheRangesNormalAroundTheBoxMiddle) {
  std::mt19937_64 rng(7);
  const std::vector<Range> ranges{{0.0, 1.0}, {10.0, 20.0}, {3.0, 3.0}};
  for (int i = 0; i < 1000; ++i) {
    const auto u = uniform_starts(ranges, rng);
    EXPECT_GE(u[0], 0.0);
    EXPECT_LT(u[0], 1.0);
    EXPECT_GE(u[1], 10.0);
    EXPECT_LT(u[1], 20.0);
    EXPECT_EQ(u[2], 3.0);
  }
  double sum = 0.0, sum2 = 0.0;
  constexpr int n = 20000;
  for (int i = 0; i < n; ++i) {
    const auto g = gaussian_starts(ranges, rng);
    sum += g[1];
    sum2 += g[1] * g[1];
    EXPECT_EQ(g[2], 3.0);  // a zero-width box starts exactly at its midpoint
  }
  const double mean = sum / n;
  EXPECT_NEAR(mean, 15.0, 0.05);
  EXPECT_NEAR(std::sqrt(sum2 / n - mean * mean), 10.0 / 6.0, 0.03);
}

// A fit on the affine fixture models beside this test executable.
struct SmallFit {
  std::vector<ModelSession> lc_sessions;
  std::vector<LightCurve> data{LightCurve{{0.1, 0.3, 0.6, 0.9}, {0.97, 0.98, 0.96, 0.97}, {0.01, 0.01, 0.01, 0.01}}};
  std::vector<std::string> bands{"band1"};
  ParameterLayout layout = make_layout(SharedValues{-1, 6000, 80, 1, 0.3, 90, 90, 10, 0.9}, std::vector<double>{-1});
  SmallFit() {
    lc_sessions.emplace_back(light_curve_model_path("band1"), make_session_options(), ModelKind::light_curve);
  }
  FitProblem problem() const { return {&layout, &data, &lc_sessions, &bands}; }
};

TEST(RunTwoStage, RejectsSettingsTheSamplerCannotUseBeforeStage1) {
  const SmallFit fit;
  struct Case {
    const char* settings;
    const char* message;
  };
  const std::vector<Case> cases = {
      {R"({"l3":[0,0.5],"q":[0.1,1],"MCMC1_nwalkers":4,"MCMC1_run_times":500})", "MCMC1_run_times"},
      {R"({"l3":[0,0.5],"q":[0.1,1],"MCMC1_nwalkers":3,"MCMC1_run_times":600})", "MCMC1_nwalkers"},
      {R"({"l3":[0,0.5],"q":[0.1,1],"MCMC1_nwalkers":4.5,"MCMC1_run_times":600})", "MCMC1_nwalkers"},
      {R"({"l3":[0,0.5],"MCMC1_nwalkers":4,"MCMC1_run_times":600})", "\"q\""},
      {R"({"q":[0.1,1],"MCMC1_nwalkers":4,"MCMC1_run_times":600})", "\"l3\""},
      {R"({"l3":[0.5,0],"q":[0.1,1],"MCMC1_nwalkers":4,"MCMC1_run_times":600})", "\"l3\""},
      {R"({"l3":[0,0.5],"q":[0.1,1],"MCMC1_nwalkers":4,"MCMC1_run_times":600,"threads":0})", "\"threads\""},
      {R"({"l3":[0,0.5],"q":[0.1,1],"MCMC1_nwalkers":4,"MCMC1_run_times":600,"threads":"2"})", "\"threads\""},
      // Counts whose chain cannot be held, named with the size they would need.
      {R"({"l3":[0,0.5],"q":[0.1,1],"MCMC1_nwalkers":4,"MCMC1_run_times":1e14})",
       "\"MCMC1_run_times\" (100000000000000)"},
      {R"({"l3":[0,0.5],"q":[0.1,1],"MCMC1_nwalkers":1e14,"MCMC1_run_times":600})",
       "\"MCMC1_nwalkers\" (100000000000000)"},
      // A range whose width overflows.
      {R"({"l3":[0,0.5],"q":[-1e308,1e308],"MCMC1_nwalkers":4,"MCMC1_run_times":600})", "\"q\""},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    dir.write("data.json", c.settings);
    TwoStageOptions options{dir / "data.json", dir / "step1.h5", dir / "step2.h5", false, 2};
    std::mt19937_64 rng(1);
    std::ostringstream console;
    EXPECT_THAT(testing::error_of<InputError>([&] { (void)run_two_stage(fit.problem(), rng, console, options); }),
                HasSubstr(c.message))
        << c.settings;
    EXPECT_FALSE(std::filesystem::exists(dir / "step1.h5")) << c.settings;
  }
}

TEST(RunTwoStage, AStage2KeyFoundWrongEndsTheRunBeforeStage1) {
  const SmallFit fit;
  struct Case {
    std::string stage2;
    std::string message;
  };
  for (const Case& c : {Case{R"("MCMC2_nwalkers":4)", "data.json: key \"MCMC2_run_times\" is missing"},
                        Case{R"("MCMC2_nwalkers":4,"MCMC2_run_times":0)",
                             "data.json: key \"MCMC2_run_times\" must be a positive whole number"}}) {
    testing::TempDir dir;
    dir.write("data.json", R"({"l3":[0,0.5],"q":[0.1,1],"MCMC1_nwalkers":4,"MCMC1_run_times":501,)" + c.stage2 + "}");
    TwoStageOptions options{dir / "data.json", dir / "step1.h5", dir / "step2.h5", false, 2};
    std::mt19937_64 rng(3);
    std::ostringstream console;
    EXPECT_EQ(testing::error_of<InputError>([&] { (void)run_two_stage(fit.problem(), rng, console, options); }),
              c.message);
    EXPECT_FALSE(std::filesystem::exists(dir / "step1.h5")) << c.stage2;
    EXPECT_FALSE(std::filesystem::exists(dir / "step2.h5"));
    EXPECT_EQ(console.str(), "");
  }
}

TEST(RunTwoStage, TheThreadsSettingCapsTheStage2PoolAndItsAbsenceChangesNothing) {
  const SmallFit fit;
  const std::string stages = R"("l3":[0,0.5],"q":[0.1,1],"MCMC1_nwalkers":4,"MCMC1_run_times":501,)"
                             R"("MCMC2_nwalkers":8,"MCMC2_run_times":5)";
  struct Case {
    std::string extra;
    std::size_t threads;  // expected pool size with max_threads 2
  };
  for (const Case& c : {Case{"", 2}, Case{R"(,"threads":1)", 1}, Case{R"(,"threads":16)", 2}}) {
    testing::TempDir dir;
    dir.write("data.json", "{" + stages + c.extra + "}");
    TwoStageOptions options{dir / "data.json", dir / "step1.h5", dir / "step2.h5", false, 2};
    std::mt19937_64 rng(5);
    std::ostringstream console;
    EXPECT_EQ(run_two_stage(fit.problem(), rng, console, options).stage2_threads, c.threads) << c.extra;
  }
}

// Nothing the sampler could do would make such a fit mean anything: the run ends with an error
// instead of a full set of results.
TEST(RunTwoStage, AStageWhoseWalkersNeverReachAFiniteLogProbabilityEndsTheRun) {
  SmallFit fit;
  fit.data[0].err.assign(fit.data[0].size(), 1e-300);  // every residual over 1e-300 squares to infinity
  testing::TempDir dir;
  dir.write("data.json", R"({"l3":[0,0.5],"q":[0.1,1],"MCMC1_nwalkers":4,"MCMC1_run_times":501,
                             "MCMC2_nwalkers":4,"MCMC2_run_times":10})");
  TwoStageOptions options{dir / "data.json", dir / "step1.h5", dir / "step2.h5", false, 2};
  std::mt19937_64 rng(5);
  std::ostringstream console;
  EXPECT_THAT(testing::error_of<InputError>([&] { (void)run_two_stage(fit.problem(), rng, console, options); }),
              AllOf(HasSubstr("stage 1"), HasSubstr("no walker reached a finite log-probability")));
  EXPECT_FALSE(std::filesystem::exists(dir / "step2.h5"));
  EXPECT_EQ(console.str(), "");
}

TEST(RunTwoStage, AModelWhoseOutputIsNotFiniteAtTheStartsIsNamedBeforeStage1) {
  const SmallFit fit;
  testing::TempDir dir;
  // q beyond the largest float32: the model's input, and so its output, is not finite.
  dir.write("data.json", R"({"l3":[0,0.5],"q":[1e39,2e39],"MCMC1_nwalkers":4,"MCMC1_run_times":501,
                             "MCMC2_nwalkers":4,"MCMC2_run_times":10})");
  TwoStageOptions options{dir / "data.json", dir / "step1.h5", dir / "step2.h5", false, 2};
  std::mt19937_64 rng(5);
  std::ostringstream console;
  EXPECT_THAT(testing::error_of<ModelError>([&] { (void)run_two_stage(fit.problem(), rng, console, options); }),
              AllOf(HasSubstr("band1_lc.onnx"), HasSubstr("not a finite number"), HasSubstr("walker 1")));
  EXPECT_FALSE(std::filesystem::exists(dir / "step1.h5"));
}

TEST(RunTwoStage, Stage2StaysInsideTheStage1BoxAndItsMedianIsPrinted) {
  const SmallFit fit;
  testing::TempDir dir;
  dir.write(
      "data.json",
      R"({"l3":[0,0.5],"q":[0.1,1],"MCMC1_nwalkers":6,"MCMC1_run_times":520,"MCMC2_nwalkers":8,"MCMC2_run_times":30})");
  TwoStageOptions options{dir / "data.json", dir / "step1.h5", dir / "step2.h5", false, 2};
  std::mt19937_64 rng(11);
  std::ostringstream console;
  const TwoStageResult r = run_two_stage(fit.problem(), rng, console, options);
  const Chain stage2 = read_chain(dir / "step2.h5");
  ASSERT_EQ(stage2.steps, 30u);
  ASSERT_EQ(stage2.walkers, 8u);
  ASSERT_EQ(r.box.size(), 2u);
  // Every recorded stage-2 position after a step is inside the box, or is a start that never
  // found a finite proposal (outside starts keep their place until they move in).
  std::size_t inside = 0;
  for (std::size_t s = 0; s < stage2.steps; ++s)
    for (std::size_t w = 0; w < stage2.walkers; ++w) {
      const std::vector<double> theta{stage2.at(s, w, 0), stage2.at(s, w, 1)};
      inside += inside_bounds(theta, r.box) ? 1 : 0;
    }
  EXPECT_GE(inside, stage2.steps * stage2.walkers - 2 * stage2.steps);
  std::ostringstream expected;
  ASSERT_EQ(r.median.size(), 2u);
  EXPECT_EQ(console.str().front(), '[');
  EXPECT_EQ(console.str().back(), '\n');
  EXPECT_THAT(console.str(), HasSubstr(" "));
}

}  // namespace
}  // namespace cbfit

namespace cbfit {
namespace {

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(RunTwoStage, TheSameSeedGivesIdenticalStoresWhateverTheThreadCount) {
  const SmallFit fit;
  const std::vector<PosteriorChoice> choices{{PosteriorMode::refine, 2718281828459045ULL, SamplerMoves::stretch},
                                             {PosteriorMode::full, 2718281828459045ULL, SamplerMoves::mixed},
                                             {PosteriorMode::full, 2718281828459045ULL, SamplerMoves::stretch}};
  std::vector<std::string> first_step2;  // of each choice
  for (const PosteriorChoice& choice : choices) {
    std::vector<std::string> step1, step2, printed;
    // One machine of three cores, the "threads" setting from 1 to 3.
    for (const std::size_t threads : {1u, 2u, 3u}) {
      testing::TempDir dir;
      dir.write(
          "data.json",
          R"({"l3":[0,0.5],"q":[0.1,1],"MCMC1_nwalkers":6,"MCMC1_run_times":520,"MCMC2_nwalkers":8,"MCMC2_run_times":24,"threads":)" +
              std::to_string(threads) + "}");
      const TwoStageOptions options{.settings = dir / "data.json",
                                    .step1 = dir / "step1.h5",
                                    .step2 = dir / "step2.h5",
                                    .progress = false,
                                    .max_threads = 3};
      std::mt19937_64 rng(*choice.seed);
      std::ostringstream console;
      (void)run_two_stage(fit.problem(), rng, console, options, choice);
      step1.push_back(file_bytes(dir / "step1.h5"));
      step2.push_back(file_bytes(dir / "step2.h5"));
      printed.push_back(console.str());
      EXPECT_EQ(read_seed(dir / "step1.h5"), choice.seed);
      EXPECT_EQ(read_seed(dir / "step2.h5"), choice.seed);
    }
    for (std::size_t i = 1; i < step1.size(); ++i) {
      EXPECT_TRUE(step1[i] == step1[0]) << "stage 1 differs with " << i + 1 << " threads";
      EXPECT_TRUE(step2[i] == step2[0]) << "stage 2 differs with " << i + 1 << " threads";
      EXPECT_EQ(printed[i], printed[0]);
    }
    first_step2.push_back(step2[0]);
  }
  // The moves are in effect: full mode's mixture and its stretch-only run differ.
  EXPECT_FALSE(first_step2[1] == first_step2[2]);
}

// Without "threads" the pool follows the processors the process may use, as `taskset -c 0,1`
// leaves two: two workers, not one per core of the machine. The chains are those of the
// unrestricted run (the pieces follow the machine's cores, never the threads).
TEST(RunTwoStage, TheDefaultPoolFollowsTheAffinityMaskAndTheChainsDoNot) {
  const SmallFit fit;
  const auto run = [&fit](const testing::TempDir& dir) {
    dir.write(
        "data.json",
        R"({"l3":[0,0.5],"q":[0.1,1],"MCMC1_nwalkers":6,"MCMC1_run_times":510,"MCMC2_nwalkers":16,"MCMC2_run_times":10})");
    const TwoStageOptions options{
        .settings = dir / "data.json", .step1 = dir / "step1.h5", .step2 = dir / "step2.h5", .progress = false};
    std::mt19937_64 rng(77);
    std::ostringstream console;
    return run_two_stage(fit.problem(), rng, console, options,
                         PosteriorChoice{PosteriorMode::refine, 77, SamplerMoves::stretch})
        .stage2_threads;
  };
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 3) GTEST_SKIP() << "needs three processors to restrict to two";
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  testing::TempDir restricted, free_run;
  std::size_t restricted_threads = 0;
  std::thread([&] {
    if (sched_setaffinity(0, sizeof two, &two) == 0) restricted_threads = run(restricted);
  }).join();
  EXPECT_EQ(restricted_threads, 2u);
  EXPECT_EQ(run(free_run), std::min<std::size_t>(16, static_cast<std::size_t>(CPU_COUNT(&allowed))));
  EXPECT_TRUE(file_bytes(restricted / "step2.h5") == file_bytes(free_run / "step2.h5"));
}

TEST(PooledStarts, DrawFromEveryFiniteStage1PositionSoThatEveryModeKeepsWalkers) {
  // Two kept steps of four walkers in one parameter: walkers 0, 1 sit near -5, walkers 2, 3
  // near +5; one position has minus infinity and must never be drawn.
  const double inf = std::numeric_limits<double>::infinity();
  const Chain kept{2, 4, 1, {-5.0, -5.1, 5.0, 5.1, -4.9, -5.2, 4.9, 99.0}};
  const LogProbs lnp{2, 4, {-1.0, -1.1, -1.0, -1.2, -1.0, -1.0, -1.1, -inf}};
  std::mt19937_64 rng(5);
  const std::vector<double> starts = pooled_starts(kept, lnp, 4000, rng);
  ASSERT_EQ(starts.size(), 4000u);
  std::size_t low = 0;
  for (const double v : starts) {
    ASSERT_NE(v, 99.0);
    ASSERT_TRUE(v == -5.0 || v == -5.1 || v == 5.0 || v == 5.1 || v == -4.9 || v == -5.2 || v == 4.9) << v;
    low += v < 0 ? 1 : 0;
  }
  // Four of the seven finite positions lie in the lower mode.
  EXPECT_NEAR(static_cast<double>(low) / 4000.0, 4.0 / 7.0, 0.03);
  const LogProbs none{1, 1, {-inf}};
  EXPECT_THROW((void)pooled_starts(Chain{1, 1, 1, {0.0}}, none, 2, rng), std::invalid_argument);
}

TEST(RunTwoStage, FullModeSamplesTheWholeRangesAndDiscardsAQuarterOfStage2) {
  const SmallFit fit;
  testing::TempDir dir;
  dir.write(
      "data.json",
      R"({"l3":[0,0.5],"q":[0.1,1],"MCMC1_nwalkers":8,"MCMC1_run_times":700,"MCMC2_nwalkers":8,"MCMC2_run_times":200})");
  const TwoStageOptions options{.settings = dir / "data.json",
                                .step1 = dir / "step1.h5",
                                .step2 = dir / "step2.h5",
                                .progress = false,
                                .max_threads = 2};
  std::mt19937_64 rng(21);
  std::ostringstream console;
  const TwoStageResult r = run_two_stage(fit.problem(), rng, console, options,
                                         PosteriorChoice{PosteriorMode::full, {}, SamplerMoves::mixed});
  EXPECT_EQ(r.stage2_burn_in, 50u);
  ASSERT_EQ(r.diagnostics.size(), 2u);
  EXPECT_EQ(r.diagnostics[0].burn_in, kBurnIn);
  EXPECT_EQ(r.diagnostics[0].steps, 200u);
  EXPECT_EQ(r.diagnostics[1].burn_in, 50u);
  EXPECT_EQ(r.diagnostics[1].steps, 150u);
  // Every stage-2 position lies inside the stage-1 ranges, and the walkers leave the stage-1 box
  // (the box holds only the middle two thirds of one walker's values).
  const Chain stage2 = read_chain(dir / "step2.h5");
  std::size_t outside_box = 0;
  std::vector<double> kept;
  for (std::size_t s = 0; s < stage2.steps; ++s)
    for (std::size_t w = 0; w < stage2.walkers; ++w) {
      const std::vector<double> theta{stage2.at(s, w, 0), stage2.at(s, w, 1)};
      EXPECT_TRUE(inside_bounds(theta, r.ranges));
      outside_box += inside_bounds(theta, r.box) ? 0 : 1;
      if (s >= 50) kept.push_back(theta[0]);
    }
  EXPECT_GT(outside_box, stage2.steps * stage2.walkers / 10);
  // The printed median is that of the kept steps.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(r.median[0], median_sorted(kept));
}

// The mixed moves mirror the spot's colatitude about the orbital plane whenever it is free, at its
// place among the free parameters; the stretch move alone has no mirror.
TEST(SamplerMoves, TheMixedMovesMirrorAFreeColatitudeAtItsPlaceInTheta) {
  struct Case {
    SharedValues shared;
    std::optional<std::size_t> colat_index;
  };
  constexpr double kFree = kFreeMarker;
  const std::vector<Case> cases{
      {{kFree, 6000, kFree, kFree, kFree, kFree, kFree, kFree, kFree}, 4},  // t1 fixed
      {{kFree, kFree, kFree, kFree, kFree, kFree, 90, 20, 0.9}, 5},
      {{0.3, 6000, 80, 1.0, 0.5, kFree, kFree, kFree, kFree}, 0},
      {{kFree, 6000, kFree, kFree, kFree, 90, 90, 0, 1}, std::nullopt},  // no spot fitted
  };
  for (const Case& c : cases) {
    const ParameterLayout layout = make_layout(c.shared, std::vector<double>{kFree, kFree});
    EXPECT_EQ(sampler_moves(SamplerMoves::stretch, layout).differential_evolution, 0.0);
    EXPECT_EQ(sampler_moves(SamplerMoves::stretch, layout).mirror, 0.0);
    const MoveMixture mixed = sampler_moves(SamplerMoves::mixed, layout);
    EXPECT_EQ(mixed.differential_evolution, kMixedMoves.differential_evolution);
    if (c.colat_index) {
      EXPECT_EQ(mixed.mirror, kColatMirrorShare);
      EXPECT_EQ(mixed.mirror_axis.index, *c.colat_index);
      EXPECT_EQ(mixed.mirror_axis.centre, 90.0);
    } else {
      EXPECT_EQ(mixed.mirror, 0.0);
    }
  }
}

TEST(TemperingSetting, LevelsOfFullModeAndErrorsNamingTheKey) {
  struct Case {
    const char* json;
    PosteriorMode mode;
    std::size_t levels;  // when no error
    const char* error;   // part of the message, or nullptr
  };
  const std::vector<Case> cases{
      {R"({})", PosteriorMode::refine, 1, nullptr},
      {R"({"tempering": 1})", PosteriorMode::refine, 1, nullptr},
      {R"({"tempering": 4})", PosteriorMode::full, 4, nullptr},
      {R"({"tempering": 4})", PosteriorMode::refine, 0, "\"tempering\" needs \"posterior\": \"full\""},
      {R"({"tempering": 0})", PosteriorMode::full, 0, "tempering"},
      {R"({"tempering": 2.5})", PosteriorMode::full, 0, "tempering"},
      {R"({"tempering": "many"})", PosteriorMode::full, 0, "tempering"},
  };
  for (const Case& c : cases) {
    const nlohmann::json settings = nlohmann::json::parse(c.json);
    if (c.error == nullptr) {
      EXPECT_EQ(read_tempering_levels(settings, c.mode), c.levels) << c.json;
    } else {
      EXPECT_THAT(testing::error_of<InputError>([&] { (void)read_tempering_levels(settings, c.mode); }),
                  HasSubstr(c.error))
          << c.json;
    }
  }
}

}  // namespace
}  // namespace cbfit
