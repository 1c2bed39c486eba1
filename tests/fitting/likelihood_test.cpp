/*
 * Checks the Gaussian log-likelihood from the single-band formula up to the bounded
 * log-probability the sampler needs. The formula is compared with hand-worked sums, and the bounds
 * test is shown to decide before a model is touched. A two-band problem on the affine fixture
 * models then compares the whole path, from free parameters through model curve and resampling to
 * the sum over bands, with the same path built on closed-form curves. The problem holds pointers
 * only, so the fixture object that owns the data must outlive it.
 */
#include "fitting/likelihood.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "fixtures/fixture_models.h"
#include "support/error_message.h"
#include "util/errors.h"

namespace cbfit {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const std::filesystem::path kAffine = std::filesystem::path(CBFIT_TEST_DATA_DIR) / "models/affine/O_model";

TEST(LikelihoodLoss, KeepsTheConstantTermAndTreatsSigmaBySquare) {
  const std::vector<double> zero{1.0}, one{1.0};
  // Model and observation are equal, so the chi-square vanishes and only the constant term, about
  // -0.919, is left.
  EXPECT_DOUBLE_EQ(likelihood_loss(zero, one, std::vector<double>{1.0}), -0.5 * std::log(2.0 * std::numbers::pi));
  const std::vector<double> pre{1.0, 2.0}, obs{1.5, 1.0}, sigma{0.5, -2.0};
  // Row one gives ((1 - 1.5) / 0.5)^2 = 1 with variance 0.25, row two ((2 - 1) / -2)^2 = 0.25 with
  // variance 4. The negative sigma acts like a positive one.
  const double expected = -0.5 * (1.0 + std::log(2 * std::numbers::pi * 0.25) + 0.25 + std::log(2 * std::numbers::pi * 4));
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
      {{0.0, 2.0}, true},                                         // both bounds count as inside
      {{1.0, -2.0}, true},
      {{1.0000001, 0.0}, false},
      {{0.5, -2.0000001}, false},
      {{std::nan(""), 0.0}, false},                              // NaN is outside
      {{-kInf, 0.0}, false},
      {{2.0, std::nan("")}, false},                              // the first failing entry decides
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inside_bounds(c.theta, box), c.inside) << c.theta[0] << ", " << c.theta[1];
    // Points inside are not passed to log_prob, because it would go on to the models, which this
    // problem does not have.
    if (!c.inside) {
      EXPECT_EQ(log_prob(c.theta, box, nothing), -kInf);
    }
  }
}

// Sessions, data and bands share one order: index 0 is band1 and index 1 is band3.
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
    // Phase 0.5 appears twice with different fluxes, and the bands differ in length, so repeated
    // phases and unequal row counts are covered.
    LightCurve a{{0.0, 0.013, 0.25, 0.5, 0.5, 0.731, 0.99}, {0.9, 0.91, 1.0, 0.93, 0.94, 0.99, 0.9},
                 {0.01, 0.02, 0.01, 0.015, 0.01, 0.01, 0.03}};
    LightCurve b{{0.1, 0.4, 0.6}, {0.97, 0.95, 0.96}, {0.005, 0.005, 0.005}};
    data = {a, b};
  }
  // The result points into this object and is valid only while the object lives and stays in
  // place.
  FitProblem problem() const { return FitProblem{&layout, &data, &lc_sessions, &bands}; }
};

TEST(LossFunction, SumsTheBandsOfTheClosedFormModels) {
  const AffineFit fit;
  // In layout order: q, incl, then l3 of band1. The l3 of band3 stays fixed at 0.05.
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
  // Index 1 is band3, the name the message must carry.
  fit.data[1] = LightCurve{};
  EXPECT_THAT(testing::error_of<InputError>([&] { (void)log_likelihood(std::vector<double>{0.4, 75.0, 0.12}, fit.problem()); }),
              ::testing::HasSubstr("band3"));
}

}  // namespace
}  // namespace cbfit
