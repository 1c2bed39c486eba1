// The batched evaluation path against the single-position one: the splines of a batch, the
// batched log-probability (with the positions outside the bounds kept away from the models), the
// same shared among a pool's workers in pieces, and the sampler's half-steps handed to it whole or
// split over a pool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>

#include "likelihood/likelihood.h"
#include "likelihood/pooled_log_prob.h"
#include "likelihood/spline_batch.h"
#include "sampler/ensemble_sampler.h"
#include "sampler/thread_pool.h"
#include "support/temp_dir.h"
#include "util/errors.h"

namespace cbfit {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const std::filesystem::path kAffine = std::filesystem::path(CBFIT_TEST_DATA_DIR) / "models/affine/O_model";

// The batch multiplies by reciprocals where GridSpline divides, so the two agree to rounding: a
// relative 1e-12 (a few thousand units in the last place) allows that and nothing more. A wrong
// coefficient, piece or offset moves the values by far more than that on these curves.
constexpr double kRoundingOnly = 1e-12;

TEST(GridSplineBatch, GivesGridSplinesValuesToRounding) {
  constexpr std::size_t kCurves = 5;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<float> u(0.5f, 1.5f);
  std::vector<float> grid(kCurves * kModelGridSize);
  for (float& v : grid) v = u(rng);
  // Knots, both ends, points between knots, beyond [0, 1], and NaN.
  const std::vector<double> phases{0.0, 1.0 / 99.0, 0.013, 0.5, 0.73101, 98.0 / 99.0, 1.0, -0.01, 1.02, std::nan("")};
  const std::vector<double> observed{1.0, 0.9, 1.1, 1.2, 0.8, 1.0, 1.05, 0.95, 1.0, 1.0};
  const std::vector<double> err{0.01, 0.02, 0.01, -0.03, 0.01, 0.05, 0.01, 0.01, 0.02, 0.01};
  const GridPhases at(phases);
  GridSplineBatch batch(kCurves + 2);  // room to spare: only the fitted curves count
  batch.fit(grid, kCurves);
  std::vector<double> chi2(kCurves), values(phases.size());
  batch.chi_squares(at, observed, err, chi2);
  for (std::size_t r = 0; r < kCurves; ++r) {
    GridSpline one;
    one.fit(std::span<const float>(grid).subspan(r * kModelGridSize).first<kModelGridSize>());
    batch.values(r, at, values);
    double expected_chi2 = 0.0;
    for (std::size_t i = 0; i < phases.size(); ++i) {
      const double expected = one(phases[i]);
      if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(values[i]));
      } else {
        EXPECT_NEAR(values[i], expected, kRoundingOnly * std::abs(expected))
            << "curve " << r << ", phase " << phases[i];
      }
      const double residual = (observed[i] - expected) / err[i];
      expected_chi2 += residual * residual;
    }
    if (std::isnan(expected_chi2)) {
      EXPECT_TRUE(std::isnan(chi2[r]));
    } else {
      EXPECT_NEAR(chi2[r], expected_chi2, kRoundingOnly * expected_chi2);
    }
  }
}

struct AffineFit {
  std::vector<ModelSession> lc_sessions;
  std::vector<LightCurve> data;
  ParameterLayout layout;
  std::vector<std::string> bands{"band1", "band3"};
  std::vector<Range> box{{0.2, 0.8}, {60.0, 90.0}, {0.0, 0.3}};

  AffineFit() {
    const auto options = make_session_options();
    for (const auto& b : bands) lc_sessions.emplace_back(kAffine / (b + "_lc.onnx"), options, ModelKind::light_curve);
    layout = make_layout(SharedValues{-1, 6200, -1, 0.97, 0.35, 90, 100, 15, 0.9}, std::vector<double>{-1, 0.05});
    data.push_back(LightCurve{{0.0, 0.013, 0.25, 0.5, 0.5, 0.731, 0.99},
                              {0.9, 0.91, 1.0, 0.93, 0.94, 0.99, 0.9},
                              {0.01, 0.02, 0.01, 0.015, 0.01, 0.01, 0.03}});
    data.push_back(LightCurve{{0.1, 0.4, 0.6}, {0.97, 0.95, 0.96}, {0.005, 0.005, 0.005}});
  }
  FitProblem problem() const { return FitProblem{&layout, &data, &lc_sessions, &bands}; }
};

TEST(BatchedLogProb, EqualsOnePositionAtATimeAndKeepsPositionsOutsideFromTheModels) {
  AffineFit fit;
  // Seven positions, two outside (the third and the last), more than one batch of three.
  const std::vector<double> positions{0.4, 75.0, 0.12, 0.5,  80.0, 0.0,  0.9,  75.0, 0.1,  0.2, 60.0,
                                      0.3, 0.7,  89.0, 0.05, 0.33, 66.6, 0.21, 0.5,  95.0, 0.1};
  const std::size_t count = positions.size() / 3;
  LikelihoodWorkspace ws(fit.problem(), 3);
  std::vector<double> batched(count);
  log_prob_batch(positions, fit.box, fit.problem(), ws, batched);
  LikelihoodWorkspace one(fit.problem());
  for (std::size_t i = 0; i < count; ++i) {
    const std::span<const double> theta(&positions[3 * i], 3);
    EXPECT_EQ(batched[i], log_prob(theta, fit.box, fit.problem(), one)) << "position " << i;
  }
  EXPECT_EQ(batched[2], -kInf);
  EXPECT_EQ(batched[6], -kInf);

  // The same with the surrogates' own error.
  const ModelErrorTerms terms =
      build_model_error(fit.data, fit.lc_sessions, fit.bands, {{"band1", 0.01}, {"band3", 0.02}});
  FitProblem with_error = fit.problem();
  with_error.model_error = &terms;
  LikelihoodWorkspace error_ws(with_error, 3), error_one(with_error);
  log_prob_batch(positions, fit.box, with_error, error_ws, batched);
  for (std::size_t i = 0; i < count; ++i) {
    const std::span<const double> theta(&positions[3 * i], 3);
    const double want = log_prob(theta, fit.box, with_error, error_one);
    EXPECT_EQ(batched[i], want) << "position " << i;
    if (i != 2 && i != 6) {
      EXPECT_NE(want, log_prob(theta, fit.box, fit.problem(), one)) << "position " << i;
    }
  }

  // A band without rows fails at its first model run: a batch wholly outside the bounds never
  // reaches it, one position inside does.
  fit.data[1] = LightCurve{};
  LikelihoodWorkspace empty_band(fit.problem(), 3);
  const std::vector<double> outside{0.9, 75.0, 0.1, 0.5, 95.0, 0.1};
  std::vector<double> out(2);
  log_prob_batch(outside, fit.box, fit.problem(), empty_band, out);
  EXPECT_THAT(out, ::testing::Each(-kInf));
  std::vector<double> mixed = outside;
  mixed.insert(mixed.end(), {0.4, 75.0, 0.12});
  out.resize(3);
  EXPECT_THROW(log_prob_batch(mixed, fit.box, fit.problem(), empty_band, out), InputError);
}

TEST(PieceCount, OnePiecePerTenPairsWithinOneAndTheCap) {
  struct Case {
    std::size_t pairs, max_pieces, pieces;
  };
  for (const Case c : {Case{0, 4, 1}, Case{9, 4, 1}, Case{20, 4, 2}, Case{60, 2, 2}, Case{60, 16, 6}, Case{1000, 3, 3}})
    EXPECT_EQ(piece_count(c.pairs, c.max_pieces), c.pieces) << c.pairs << " pairs, at most " << c.max_pieces;
}

// Pieces that split bands, span two bands or hold a whole band, turns over the capacity, and
// positions outside the bounds, on pools of one to three workers: every value is
// log_prob_batch's, and a band without rows fails from whichever worker runs it.
TEST(PooledLogProb, GivesTheBatchedValuesWhateverThePiecesAndWorkers) {
  AffineFit fit;
  const std::vector<double> positions{0.4, 75.0, 0.12, 0.5,  80.0, 0.0,  0.9,  75.0, 0.1,  0.2, 60.0,
                                      0.3, 0.7,  89.0, 0.05, 0.33, 66.6, 0.21, 0.5,  95.0, 0.1};
  const std::size_t count = positions.size() / 3;
  LikelihoodWorkspace ws(fit.problem(), count);
  std::vector<double> expected(count);
  log_prob_batch(positions, fit.box, fit.problem(), ws, expected);
  for (const std::size_t workers : {1u, 2u, 3u}) {
    ThreadPool pool(workers);
    for (const std::size_t capacity : {2u, 5u, 7u}) {
      for (const std::size_t max_pieces : {1u, 2u, 3u}) {
        PooledLogProb pooled(fit.problem(), fit.box, capacity, max_pieces, pool);
        std::vector<double> out(count, 0.0);
        pooled(positions, out);
        EXPECT_EQ(out, expected) << workers << " workers, capacity " << capacity << ", at most " << max_pieces
                                 << " pieces";
      }
    }
  }
  fit.data[1] = LightCurve{};
  ThreadPool pool(2);
  PooledLogProb pooled(fit.problem(), fit.box, count, 2, pool);
  std::vector<double> out(count);
  EXPECT_THROW(pooled(positions, out), InputError);
}

// On the shipped models the runtime rounds a position's values differently in runs of different
// shapes (the small fixture models do not show it), so the values depend on how a batch is cut into
// runs: for a given number of pieces they must not depend on the number of workers. Batches of every
// size up to the capacity, so that a cut by the workers would split runs in many ways.
// With a model error shared by the bands, the pooled evaluation sums every band's projections
// whichever worker computed them: the values are log_prob_batch's, and differ from the plain ones.
TEST(PooledLogProb, AJointModelErrorGivesTheBatchedValues) {
  AffineFit fit;
  nlohmann::json file{{"phases", 100}, {"rank", 2}};
  std::vector<double> factor(200);
  for (std::size_t i = 0; i < 100; ++i) {
    factor[2 * i] = 0.01 * std::cos(0.0628 * static_cast<double>(i));
    factor[2 * i + 1] = 0.005;
  }
  file["bands"]["band1"] = factor;
  file["bands"]["band3"] = factor;
  testing::TempDir dir;
  dir.write("joint.json", file.dump());
  const JointModelError joint = build_joint_model_error(fit.data, fit.bands, dir / "joint.json", 1.0);
  FitProblem problem = fit.problem();
  problem.joint_model_error = &joint;
  const std::vector<double> positions{0.4, 75.0, 0.12, 0.5,  80.0, 0.0,  0.9,  75.0, 0.1,  0.2, 60.0,
                                      0.3, 0.7,  89.0, 0.05, 0.33, 66.6, 0.21, 0.5,  95.0, 0.1};
  const std::size_t count = positions.size() / 3;
  LikelihoodWorkspace ws(problem, count), plain_ws(fit.problem(), count);
  std::vector<double> expected(count), plain(count);
  log_prob_batch(positions, fit.box, problem, ws, expected);
  log_prob_batch(positions, fit.box, fit.problem(), plain_ws, plain);
  EXPECT_NE(expected[0], plain[0]);
  for (const std::size_t workers : {1u, 3u}) {
    ThreadPool pool(workers);
    for (const std::size_t capacity : {2u, 7u}) {
      PooledLogProb pooled(problem, fit.box, capacity, 3, pool);
      std::vector<double> out(count, 0.0);
      pooled(positions, out);
      EXPECT_EQ(out, expected) << workers << " workers, capacity " << capacity;
    }
  }
}

TEST(PooledLogProb, ValuesDoNotDependOnTheNumberOfWorkers) {
  const auto models = std::filesystem::path(CBFIT_SOURCE_DIR) / "O_model";
  const std::vector<std::string> bands{"SDSS_g", "SDSS_r", "SDSS_i"};
  std::vector<ModelSession> sessions;
  for (const auto& b : bands)
    sessions.emplace_back(models / (b + "_lc.onnx"), make_session_options(), ModelKind::light_curve);
  const ParameterLayout layout =
      make_layout(SharedValues{-1, 6000, -1, -1, -1, 90, -1, -1, -1}, std::vector<double>{-1, -1, -1});
  const std::vector<Range> box{{0.1, 1}, {50, 90}, {0.9, 1.1}, {0, 1},   {0, 360},
                               {5, 40},  {0.7, 1}, {0, 0.5},   {0, 0.5}, {0, 0.5}};
  std::vector<LightCurve> data;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (std::size_t b = 0; b < bands.size(); ++b) {
    LightCurve lc;
    for (int i = 0; i < 50; ++i) lc.phase.push_back(i / 50.0);
    for (int i = 0; i < 50; ++i) lc.flux.push_back(0.8 + 0.2 * u(rng));
    lc.err.assign(50, 0.01);
    data.push_back(std::move(lc));
  }
  const FitProblem problem{&layout, &data, &sessions, &bands};
  constexpr std::size_t kPositions = 21;
  std::vector<double> positions;
  for (std::size_t i = 0; i < kPositions; ++i)
    for (const Range& r : box) positions.push_back(r.low + (r.high - r.low) * u(rng));

  std::vector<std::vector<double>> values;  // per worker count
  for (const std::size_t workers : {1u, 2u, 3u}) {
    ThreadPool pool(workers);
    PooledLogProb pooled(problem, box, kPositions, 4, pool);
    values.emplace_back();
    for (std::size_t count = 1; count <= kPositions; ++count) {
      std::vector<double> out(count);
      pooled(std::span<const double>(positions).first(count * box.size()), out);
      values.back().insert(values.back().end(), out.begin(), out.end());
    }
  }
  EXPECT_EQ(values[1], values[0]);
  EXPECT_EQ(values[2], values[0]);
}

// Stage 2's set-up in small: each half-step's proposals split over a pool of two workers, each
// with a workspace of its own, against the single-position path in the calling thread.
TEST(BatchedSampler, HalfStepsOnAPoolGiveTheSingleRowChain) {
  const AffineFit fit;
  constexpr std::size_t kWalkers = 10, kDim = 3, kSteps = 25;
  std::mt19937_64 start_rng(3);
  std::vector<double> initial;
  for (std::size_t w = 0; w < kWalkers; ++w)
    for (const Range& r : fit.box)
      initial.push_back(r.low + (r.high - r.low) * std::generate_canonical<double, 53>(start_rng));
  initial[1] = 95.0;  // one walker starts outside the bounds

  LikelihoodWorkspace single_ws(fit.problem());
  EnsembleSampler single(
      kWalkers, kDim,
      [&](std::span<const double> theta, std::size_t) { return log_prob(theta, fit.box, fit.problem(), single_ws); },
      nullptr);
  std::mt19937_64 rng_a(11);
  single.run_mcmc(initial, kSteps, rng_a, false);

  ThreadPool pool(2);
  std::vector<std::unique_ptr<LikelihoodWorkspace>> ws;
  for (std::size_t i = 0; i < pool.size(); ++i) ws.push_back(std::make_unique<LikelihoodWorkspace>(fit.problem(), 3));
  EnsembleSampler batched(
      kWalkers, kDim, BatchLogProbFn([&](std::span<const double> positions, std::span<double> out, std::size_t worker) {
        log_prob_batch(positions, fit.box, fit.problem(), *ws[worker], out);
      }),
      nullptr, &pool);
  std::mt19937_64 rng_b(11);
  batched.run_mcmc(initial, kSteps, rng_b, false);

  EXPECT_EQ(single.get_chain().data, batched.get_chain().data);
  EXPECT_EQ(single.get_log_prob().data, batched.get_log_prob().data);
}

}  // namespace
}  // namespace cbfit
