#include "likelihood/likelihood.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "fixtures/fixture_models.h"
#include "support/error_message.h"
#include "util/errors.h"

namespace cbfit {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const std::filesystem::path kAffine = std::filesystem::path(CBFIT_TEST_DATA_DIR) / "models/affine/O_model";

TEST(LikelihoodLoss, KeepsTheConstantTermAndTreatsSigmaBySquare) {
  const std::vector<double> zero{1.0}, one{1.0};
  EXPECT_DOUBLE_EQ(likelihood_loss(zero, one, std::vector<double>{1.0}), -0.5 * std::log(2.0 * std::numbers::pi));
  const std::vector<double> pre{1.0, 2.0}, obs{1.5, 1.0}, sigma{0.5, -2.0};
  const double expected =
      -0.5 * (1.0 + std::log(2 * std::numbers::pi * 0.25) + 0.25 + std::log(2 * std::numbers::pi * 4));
  EXPECT_DOUBLE_EQ(likelihood_loss(pre, obs, sigma), expected);
}

TEST(LogProb, BoundsAreTestedFirstAndNoModelRunsOutside) {
  // A problem without sessions or data: any model run would crash, so every case below must be
  // decided by the bounds test alone.
  const FitProblem nothing{};
  const std::vector<Range> box{{0.0, 1.0}, {-2.0, 2.0}};
  struct Case {
    std::vector<double> theta;
    bool inside;
  };
  const std::vector<Case> cases = {
      {{0.0, 2.0}, true},  // both bounds count as inside
      {{1.0, -2.0}, true},        {{1.0000001, 0.0}, false},
      {{0.5, -2.0000001}, false}, {{std::nan(""), 0.0}, false},  // NaN is outside
      {{-kInf, 0.0}, false},      {{2.0, std::nan("")}, false},  // the first failing entry decides
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inside_bounds(c.theta, box), c.inside) << c.theta[0] << ", " << c.theta[1];
    if (!c.inside) {
      EXPECT_EQ(log_prob(c.theta, box, nothing), -kInf);
    }
  }
}

struct AffineFit {
  std::vector<ModelSession> lc_sessions;
  std::vector<LightCurve> data;
  ParameterLayout layout;
  std::vector<std::string> bands{"band1", "band3"};

  AffineFit() {
    const auto options = make_session_options();
    for (const auto& b : bands) lc_sessions.emplace_back(kAffine / (b + "_lc.onnx"), options, ModelKind::light_curve);
    // q, incl and the first band's l3 free; everything else fixed.
    layout = make_layout(SharedValues{-1, 6200, -1, 0.97, 0.35, 90, 100, 15, 0.9}, std::vector<double>{-1, 0.05});
    LightCurve a{{0.0, 0.013, 0.25, 0.5, 0.5, 0.731, 0.99},
                 {0.9, 0.91, 1.0, 0.93, 0.94, 0.99, 0.9},
                 {0.01, 0.02, 0.01, 0.015, 0.01, 0.01, 0.03}};
    LightCurve b{{0.1, 0.4, 0.6}, {0.97, 0.95, 0.96}, {0.005, 0.005, 0.005}};
    data = {a, b};
  }
  FitProblem problem() const { return FitProblem{&layout, &data, &lc_sessions, &bands}; }
};

TEST(LossFunction, SumsTheBandsOfTheClosedFormModels) {
  const AffineFit fit;
  const std::vector<double> theta{0.4, 75.0, 0.12};
  const FullParameters p = full_parameters(theta, fit.layout);
  double expected = 0.0;
  const int fixture_band[] = {1, 3};
  for (std::size_t b = 0; b < 2; ++b) {
    const auto curve = fixtures::affine_lc(fixture_band[b], model_row(p.shared_values, p.l3_values[b]));
    const auto model = resample_model_curve(std::vector<double>(curve.begin(), curve.end()), fit.data[b].phase);
    expected += likelihood_loss(model, fit.data[b].flux, fit.data[b].err);
  }
  const double got = log_likelihood(theta, fit.problem());
  EXPECT_NEAR(got, expected, 1e-6 * std::abs(expected));
  // log_prob inside the box is the log-likelihood itself (no prior constant), with a workspace or without.
  const std::vector<Range> box{{0.4, 0.4}, {0.0, 90.0}, {0.0, 0.6}};
  LikelihoodWorkspace ws(fit.problem());
  EXPECT_EQ(log_prob(theta, box, fit.problem(), ws), got);
  EXPECT_EQ(log_prob(theta, box, fit.problem()), got);
}

TEST(LossFunction, ABandWithoutRowsIsNamedAtTheFirstEvaluation) {
  AffineFit fit;
  fit.data[1] = LightCurve{};
  EXPECT_THAT(testing::error_of<InputError>([&] {
                (void)log_likelihood(std::vector<double>{0.4, 75.0, 0.12}, fit.problem());
              }),
              ::testing::HasSubstr("band3"));
}

// Synthetic light curves of the affine band1 model at the AffineFit's truth: `rows` phases spread
// over the whole cycle (the first at 0, the last at 1), fluxes of the model at each phase +
// `offset` (wrapped into [0, 1)) plus Gaussian noise of sd `noise`, and `err` as the stated error.
struct SyntheticBand {
  AffineFit fit;
  std::vector<double> truth{0.4, 75.0, 0.12};

  SyntheticBand(std::size_t rows, double offset, double err, double noise, std::uint64_t seed = 3) {
    fit.bands = {"band1"};
    fit.lc_sessions.erase(fit.lc_sessions.begin() + 1);
    fit.layout.l3.pop_back();
    const FullParameters p = full_parameters(truth, fit.layout);
    const auto curve = fixtures::affine_lc(1, model_row(p.shared_values, p.l3_values[0]));
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    LightCurve lc;
    std::vector<double> moved;
    for (std::size_t i = 0; i < rows; ++i) {
      const double phase = static_cast<double>(i) / static_cast<double>(rows - 1);
      lc.phase.push_back(phase);
      moved.push_back(phase + offset - std::floor(phase + offset));
    }
    const std::vector<double> model = resample_model_curve(std::vector<double>(curve.begin(), curve.end()), moved);
    for (std::size_t i = 0; i < rows; ++i) {
      lc.flux.push_back(model[i] + noise * gauss(rng));
      lc.err.push_back(err);
    }
    fit.data = {lc};
  }
};

TEST(PhaseOffset, AZeroOffsetChangesNothingAndAKnownOffsetIsRecoveredAcrossTheWrap) {
  for (const double truth : {0.0073, -0.0123}) {
    SyntheticBand band(400, truth, 0.001, 0.0);
    const double without = log_likelihood(band.truth, band.fit.problem());
    band.fit.layout.phase_offset = true;
    std::vector<double> theta = band.truth;
    theta.push_back(0.0);
    EXPECT_EQ(log_likelihood(theta, band.fit.problem()), without);
    // The offset that fits best on a grid of 0.0005 cycles across [-0.02, 0.02].
    double best = 0.0, best_value = -kInf;
    for (int k = -40; k <= 40; ++k) {
      theta.back() = 0.0005 * k;
      const double value = log_likelihood(theta, band.fit.problem());
      if (value > best_value) {
        best_value = value;
        best = theta.back();
      }
    }
    EXPECT_NEAR(best, truth, 0.00076) << truth;
    EXPECT_GT(best_value, without + 100.0) << truth;
  }
}

TEST(ErrorScale, AKnownScaleOfTheNoiseIsRecoveredAndTheNormalisationHoldsItBack) {
  // Stated errors three times smaller than the noise.
  SyntheticBand band(3000, 0.0, 0.002, 0.006);
  band.fit.layout.error_scale = true;
  const std::vector<Range> box{{0.0, 1.0}, {0.0, 90.0}, {0.0, 0.6}, {0.5, 5.0}};
  std::vector<double> theta = band.truth;
  theta.push_back(1.0);
  double best = 0.0, best_value = -kInf;
  for (int k = 0; k <= 450; ++k) {
    theta.back() = 0.5 + 0.01 * k;
    const double value = log_prob(theta, box, band.fit.problem());
    if (value > best_value) {
      best_value = value;
      best = theta.back();
    }
  }
  EXPECT_NEAR(best, 3.0, 0.12);
  // Exactly: the chi-square over s^2, the normalisation with ln s per row, and the prior's -ln s.
  const std::vector<double> at_one = [&] {
    auto t = theta;
    t.back() = 1.0;
    return t;
  }();
  const std::vector<double> at_two = [&] {
    auto t = theta;
    t.back() = 2.0;
    return t;
  }();
  const double lp1 = log_prob(at_one, box, band.fit.problem()), lp2 = log_prob(at_two, box, band.fit.problem());
  const LightCurve& lc = band.fit.data[0];
  const double chi2_at_one =
      -2.0 * (lp1 - likelihood_loss(std::vector<double>(lc.size(), 0.0), std::vector<double>(lc.size(), 0.0), lc.err));
  const double n = static_cast<double>(lc.size());
  EXPECT_NEAR(lp2 - lp1, -0.5 * (chi2_at_one / 4.0 - chi2_at_one) - n * std::log(2.0) - std::log(2.0),
              1e-6 * std::abs(lp1));
}

// Without a model error in the problem a model-error scale changes nothing but its prior: the
// log-normal density of t, -ln t - 0.5 ((ln t - ln median) / log_sd)^2, per band.
TEST(ModelErrorScale, ItsLogNormalPriorIsAddedPerBand) {
  AffineFit fit;
  fit.layout.model_error_scale = true;
  const LogNormalPrior prior{0.6, 0.7};
  FitProblem problem = fit.problem();
  problem.model_error_scale_prior = &prior;
  const std::vector<Range> box{{0.0, 1.0}, {0.0, 90.0}, {0.0, 0.6}, {0.01, 100.0}, {0.01, 100.0}};
  // The first band's scale varied, the second's at 1.
  const auto lp = [&](double t) { return log_prob(std::vector<double>{0.4, 75.0, 0.12, t, 1.0}, box, problem); };
  const auto density = [&](double t) {
    const double z = (std::log(t) - std::log(0.6)) / 0.7;
    return -std::log(t) - 0.5 * z * z;
  };
  for (const double t : {0.1, 0.6, 2.0, 7.5}) EXPECT_NEAR(lp(t) - lp(1.0), density(t) - density(1.0), 1e-9) << t;
  EXPECT_TRUE(has_prior_terms(problem));
}

TEST(Priors, AGaussianPriorAddsItsTermInsideTheBoundsOnly) {
  const AffineFit fit;
  const std::vector<double> theta{0.4, 75.0, 0.12};
  const std::vector<Range> box{{0.0, 1.0}, {0.0, 90.0}, {0.0, 0.6}};
  const std::vector<ThetaPrior> priors{{0, 0.3, 0.05}, {1, 70.0, 2.0}};
  FitProblem with = fit.problem();
  with.priors = &priors;
  const double plain = log_prob(theta, box, fit.problem());
  EXPECT_NEAR(log_prob(theta, box, with) - plain, -0.5 * (4.0 + 6.25), 1e-9);
  LikelihoodWorkspace ws(with, 2);
  std::vector<double> two = theta;
  two.insert(two.end(), {2.0, 75.0, 0.12});  // the second position lies outside
  std::vector<double> out(2);
  log_prob_batch(two, box, with, ws, out);
  EXPECT_NEAR(out[0], log_prob(theta, box, with), 1e-9 * std::abs(out[0]));
  EXPECT_EQ(out[1], -kInf);
}

}  // namespace
}  // namespace cbfit
