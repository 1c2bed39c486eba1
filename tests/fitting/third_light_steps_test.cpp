#include "fitting/third_light_steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <numbers>
#include <random>

#include "fitting/sampling_settings.h"
#include "fixtures/fixture_models.h"
#include "likelihood/spline.h"
#include "parameters/model_row.h"
#include "sampler/ensemble_sampler.h"
#include "support/error_message.h"
#include "util/errors.h"

namespace cbfit {
namespace {

using ::testing::HasSubstr;

// How far the float32 rounding of the model's fluxes may move a log-likelihood of these fixtures;
// a step that drew l3 but kept the old log-probability would be off by far more (order 1 and up).
constexpr double kFloatRounding = 1e-3;

const std::filesystem::path kAffine = std::filesystem::path(CBFIT_TEST_DATA_DIR) / "models/affine/O_model";

double phi(double x) { return std::exp(-0.5 * x * x) / std::sqrt(2.0 * std::numbers::pi); }

// Q(a) / phi(a), the upper tail over the density (Mills' ratio): by its continued fraction far out,
// where both underflow.
double mills_ratio(double a) {
  if (a < 5.0) return 0.5 * std::erfc(a / std::sqrt(2.0)) / phi(a);
  double fraction = a;
  for (int k = 200; k >= 1; --k) fraction = a + k / fraction;
  return 1.0 / fraction;
}

// The mean and variance of a normal truncated to [lo, hi], in closed form.
struct Moments {
  double mean, variance;
};
Moments truncated_moments(double mean, double sd, double lo, double hi) {
  double a = (lo - mean) / sd, b = (hi - mean) / sd, sign = 1.0;
  if (b <= 0.0) {  // the mirror image, above the mean
    std::swap(a, b);
    a = -a;
    b = -b;
    sign = -1.0;
  }
  double ratio = 0.0, second = 0.0;  // (phi(a) - phi(b)) / Z and (a phi(a) - b phi(b)) / Z
  if (a < 0.0) {
    const double z = 0.5 * std::erfc(-b / std::sqrt(2.0)) - 0.5 * std::erfc(-a / std::sqrt(2.0));
    ratio = (phi(a) - phi(b)) / z;
    second = (a * phi(a) - (std::isinf(b) ? 0.0 : b * phi(b))) / z;
  } else {
    // Everything over phi(a): e = phi(b) / phi(a).
    const double e = std::isinf(b) ? 0.0 : std::exp(-0.5 * (b - a) * (b + a));
    const double z = mills_ratio(a) - (std::isinf(b) ? 0.0 : mills_ratio(b) * e);
    ratio = (1.0 - e) / z;
    second = (a - (std::isinf(b) ? 0.0 : b * e)) / z;
  }
  return {mean + sign * sd * ratio, sd * sd * (1.0 + second - ratio * ratio)};
}

TEST(TruncatedNormal, DrawsMatchTheTruncatedMomentsInsideTheTailsAndFarOut) {
  struct Case {
    double mean, sd, lo, hi;
  };
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases{
      {0.3, 0.05, 0.0, 1.0},    // hardly truncated
      {0.02, 0.05, 0.0, 1.0},   // cut near the mean on one side
      {0.5, 1.0, 0.2, 0.3},     // a narrow window above the mean
      {0.0, 1.0, 3.0, 4.5},     // a window in the upper tail (inversion of the upper tail)
      {0.0, 1.0, -9.0, -7.0},   // the same far below the mean
      {0.0, 1.0, 35.0, 36.0},   // beyond any inversion: rejection
      {1.0, 1e-4, 0.0, 0.99},   // 100 sd below the mean, one-sided by a whisker
      {-0.4, 0.01, 0.0, kInf},  // open to the right, 40 sd out
  };
  std::mt19937_64 rng(17);
  constexpr int kDraws = 40000;
  for (const Case& c : cases) {
    const Moments expected = truncated_moments(c.mean, c.sd, c.lo, c.hi);
    double sum = 0.0, squares = 0.0;
    for (int k = 0; k < kDraws; ++k) {
      const double x = truncated_normal(c.mean, c.sd, c.lo, c.hi, rng);
      ASSERT_TRUE(c.lo <= x && x <= c.hi) << x;
      sum += x;
      squares += x * x;
    }
    const double mean = sum / kDraws, variance = squares / kDraws - mean * mean;
    const double standard_error = std::sqrt(expected.variance / kDraws);
    EXPECT_NEAR(mean, expected.mean, 5.0 * standard_error)
        << c.mean << " " << c.sd << " [" << c.lo << ", " << c.hi << "]";
    EXPECT_NEAR(variance / expected.variance, 1.0, 0.05)
        << c.mean << " " << c.sd << " [" << c.lo << ", " << c.hi << "]";
  }
  EXPECT_EQ(truncated_normal(0.5, 0.1, 0.25, 0.25, rng), 0.25);  // a range of one point
}

TEST(QuadraticThrough, RecoversSlopeAndCurvatureAboutTheFirstNode) {
  // y = 2 - 3 (x - 0.4) - 7 (x - 0.4)^2, nodes in any order.
  const auto y = [](double x) { return 2.0 - 3.0 * (x - 0.4) - 7.0 * (x - 0.4) * (x - 0.4); };
  for (const std::array<double, 3>& x : {std::array<double, 3>{0.4, 0.0, 1.0}, std::array<double, 3>{0.4, 0.9, 0.1}}) {
    const Quadratic fit = quadratic_through(x, {y(x[0]), y(x[1]), y(x[2])});
    EXPECT_NEAR(fit.slope, -3.0, 1e-12);
    EXPECT_NEAR(fit.curvature, -7.0, 1e-12);
  }
}

// One affine band whose light curve is exactly linear in l3, with q, incl and l3 free: the
// log-likelihood is an exact quadratic in l3, and its conditional a Gaussian known in closed form.
struct LinearThirdLight {
  std::vector<ModelSession> lc_sessions;
  std::vector<LightCurve> data;
  ParameterLayout layout;
  std::vector<std::string> bands{"band1"};
  std::vector<Range> ranges{{0.0, 1.0}, {0.0, 90.0}, {0.0, 0.3}};

  LinearThirdLight(double err, std::size_t rows) {
    lc_sessions.emplace_back(kAffine / "band1_lc.onnx", make_session_options(), ModelKind::light_curve);
    layout = make_layout(SharedValues{-1, 6200, -1, 0.97, 0.35, 90, 100, 15, 0.9}, std::vector<double>{-1});
    std::mt19937_64 rng(5);
    std::normal_distribution<double> gauss(0.0, 1.0);
    const std::vector<double> truth{0.4, 75.0, 0.05};
    const std::vector<double> model = curve_at(truth, phases(rows));
    LightCurve lc;
    lc.phase = phases(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      lc.flux.push_back(model[i] + err * gauss(rng));
      lc.err.push_back(err);
    }
    data = {lc};
  }
  static std::vector<double> phases(std::size_t rows) {
    std::vector<double> out;
    for (std::size_t i = 0; i < rows; ++i) out.push_back((static_cast<double>(i) + 0.5) / static_cast<double>(rows));
    return out;
  }
  // The model at the observed phases, computed in double from the fixture's closed form.
  std::vector<double> curve_at(const std::vector<double>& theta, const std::vector<double>& at) const {
    const FullParameters p = full_parameters(theta, layout);
    const auto grid = fixtures::affine_lc(1, model_row(p.shared_values, p.l3_values[0]));
    return resample_model_curve(std::vector<double>(grid.begin(), grid.end()), at);
  }
  // The conditional of l3 at the other entries of theta, untruncated: (mean, variance).
  std::pair<double, double> closed_form(std::vector<double> theta) const {
    theta[2] = 0.0;
    const std::vector<double> f0 = curve_at(theta, data[0].phase);
    theta[2] = 1.0;
    const std::vector<double> f1 = curve_at(theta, data[0].phase);
    double gg = 0.0, gr = 0.0;
    for (std::size_t i = 0; i < f0.size(); ++i) {
      const double g = f1[i] - f0[i], w = 1.0 / (data[0].err[i] * data[0].err[i]);
      gg += g * g * w;
      gr += g * (data[0].flux[i] - f0[i]) * w;
    }
    return {gr / gg, 1.0 / gg};
  }
  FitProblem problem() const { return FitProblem{&layout, &data, &lc_sessions, &bands}; }
};

TEST(ThirdLightSteps, TheConditionalOfALinearThirdLightIsItsClosedForm) {
  // Errors large enough that the conditional's spread is a fair part of the range [0, 0.3].
  const LinearThirdLight fit(0.005, 80);
  const FitProblem problem = fit.problem();
  ThirdLightSteps steps(problem, fit.ranges, 1);
  ASSERT_EQ(std::vector<std::size_t>(steps.indices().begin(), steps.indices().end()), std::vector<std::size_t>{2});
  const std::vector<double> start{0.4, 75.0, 0.2};
  const auto [mean, variance] = fit.closed_form(start);
  ASSERT_GT(std::sqrt(variance), 0.01);  // the fixture shows the truncation at 0
  const Moments expected = truncated_moments(mean, std::sqrt(variance), 0.0, 0.3);

  // The quadratic through the band's log-likelihood at three l3's gives the closed form.
  std::vector<double> theta = start;
  std::array<double, 3> x{0.2, 0.0, 0.3}, y{};
  for (std::size_t k = 0; k < 3; ++k) {
    theta[2] = x[k];
    y[k] = log_likelihood(theta, problem);
  }
  const Quadratic fit_at = quadratic_through(x, y);
  // The model's outputs are float32: each flux rounded by some 3e-8, which moves these
  // log-likelihoods by up to about 1e-4 (of differences near 1 across the range).
  EXPECT_NEAR(-0.5 / fit_at.curvature, variance, 1e-3 * variance);
  EXPECT_NEAR(0.2 + fit_at.slope / (-2.0 * fit_at.curvature), mean, 1e-3 * std::sqrt(variance));

  // Repeated steps of one walker are independent draws of the truncated conditional, and each
  // leaves the stored log-probability that of the new position; the other entries stay.
  std::vector<double> position = start;
  std::vector<double> stored{log_prob(position, fit.ranges, problem)};
  const std::vector<std::size_t> walker{0};
  std::mt19937_64 rng(9);
  constexpr int kDraws = 4000;
  double sum = 0.0, squares = 0.0;
  for (int k = 0; k < kDraws; ++k) {
    steps.update(position, 3, walker, stored, 1.0, rng);
    ASSERT_EQ(position[0], 0.4);
    ASSERT_EQ(position[1], 75.0);
    const double exact = log_prob(position, fit.ranges, problem);
    ASSERT_NEAR(stored[0], exact, kFloatRounding) << k;
    sum += position[2];
    squares += position[2] * position[2];
  }
  const double draws_mean = sum / kDraws, draws_variance = squares / kDraws - draws_mean * draws_mean;
  EXPECT_NEAR(draws_mean, expected.mean, 5.0 * std::sqrt(expected.variance / kDraws));
  EXPECT_NEAR(draws_variance / expected.variance, 1.0, 0.1);

  // A tempered ensemble draws from exp(beta L): the variance over beta.
  sum = squares = 0.0;
  for (int k = 0; k < kDraws; ++k) {
    steps.update(position, 3, walker, stored, 0.25, rng);
    sum += position[2];
    squares += position[2] * position[2];
  }
  const Moments hot = truncated_moments(mean, std::sqrt(variance / 0.25), 0.0, 0.3);
  EXPECT_NEAR(sum / kDraws, hot.mean, 5.0 * std::sqrt(hot.variance / kDraws));
  EXPECT_NEAR((squares / kDraws - (sum / kDraws) * (sum / kDraws)) / hot.variance, 1.0, 0.1);
}

TEST(ThirdLightSteps, ASampledChainKeepsExactLogProbabilitiesAndWalkersOutsideAreLeftAlone) {
  const LinearThirdLight fit(0.005, 60);
  const FitProblem problem = fit.problem();
  constexpr std::size_t kWalkers = 8, kDim = 3;
  LikelihoodWorkspace ws(problem, kWalkers);
  EnsembleSampler sampler(kWalkers, kDim,
                          BatchLogProbFn([&](std::span<const double> positions, std::span<double> out, std::size_t) {
                            log_prob_batch(positions, fit.ranges, problem, ws, out);
                          }),
                          nullptr);
  sampler.set_moves(kMixedMoves);
  sampler.set_conditional_update(std::make_shared<ThirdLightSteps>(problem, fit.ranges, (kWalkers + 1) / 2));
  std::vector<double> starts;
  std::mt19937_64 rng(21);
  for (std::size_t w = 0; w < kWalkers; ++w)
    for (const double v :
         {0.3 + 0.02 * static_cast<double>(w), 70.0 + static_cast<double>(w), 0.01 * static_cast<double>(w)})
      starts.push_back(v);
  sampler.run_mcmc(starts, 60, rng, false);
  const Chain chain = sampler.get_chain();
  const LogProbs stored = sampler.get_log_prob();
  std::size_t l3_changes = 0;
  for (std::size_t s = 0; s < 60; ++s)
    for (std::size_t w = 0; w < kWalkers; ++w) {
      const std::span<const double> theta(chain.data.data() + (s * kWalkers + w) * kDim, kDim);
      const double exact = log_prob(theta, fit.ranges, problem);
      ASSERT_NEAR(stored.data[s * kWalkers + w], exact, kFloatRounding) << "step " << s << " walker " << w;
      if (s > 0 && theta[2] != chain.data[((s - 1) * kWalkers + w) * kDim + 2]) ++l3_changes;
    }
  EXPECT_EQ(l3_changes, 59 * kWalkers);  // every step draws every walker's l3 afresh

  // A walker of minus infinity (outside the bounds) is neither evaluated nor moved.
  ThirdLightSteps steps(problem, fit.ranges, 2);
  std::vector<double> positions{0.4, 75.0, 0.1, 0.4, 95.0, 0.1};
  std::vector<double> log_probs{log_prob(std::span<const double>(positions).first(3), fit.ranges, problem),
                                -std::numeric_limits<double>::infinity()};
  const std::vector<std::size_t> both{0, 1};
  steps.update(positions, 3, both, log_probs, 1.0, rng);
  EXPECT_NE(positions[2], 0.1);
  EXPECT_EQ(positions[5], 0.1);
  EXPECT_EQ(log_probs[1], -std::numeric_limits<double>::infinity());
  const std::vector<std::size_t> three{0, 1, 0};
  EXPECT_THROW(steps.update(positions, 3, three, log_probs, 1.0, rng), std::invalid_argument);
}

// Two bands with free third lights and one with a fixed one, each band's model run on a worker of
// a pool: the chain is the one without a pool, value for value, and its stored log-probabilities
// are exact.
TEST(ThirdLightSteps, BandsOnAPoolGiveTheChainOfTheCallingThread) {
  LinearThirdLight fit(0.005, 60);
  fit.bands = {"band1", "band3", "band2"};
  fit.lc_sessions.emplace_back(kAffine / "band3_lc.onnx", make_session_options(), ModelKind::light_curve);
  fit.lc_sessions.emplace_back(kAffine / "band2_lc.onnx", make_session_options(), ModelKind::light_curve);
  fit.layout = make_layout(SharedValues{-1, 6200, -1, 0.97, 0.35, 90, 100, 15, 0.9}, std::vector<double>{-1, -1, 0.05});
  LightCurve second = fit.data[0];
  for (double& flux : second.flux) flux *= 0.98;
  fit.data.push_back(second);
  fit.data.push_back(fit.data[0]);
  fit.ranges.push_back({0.0, 0.3});
  const FitProblem problem = fit.problem();
  constexpr std::size_t kWalkers = 10, kDim = 4, kSteps = 30;
  const auto run = [&](ThreadPool* pool) {
    LikelihoodWorkspace ws(problem, kWalkers);
    EnsembleSampler sampler(kWalkers, kDim,
                            BatchLogProbFn([&](std::span<const double> positions, std::span<double> out, std::size_t) {
                              log_prob_batch(positions, fit.ranges, problem, ws, out);
                            }),
                            nullptr);
    sampler.set_moves(kMixedMoves);
    sampler.set_conditional_update(std::make_shared<ThirdLightSteps>(problem, fit.ranges, kWalkers / 2, pool));
    std::vector<double> starts;
    for (std::size_t w = 0; w < kWalkers; ++w) {
      const double k = static_cast<double>(w);
      for (const double v : {0.3 + 0.02 * k, 70.0 + k, 0.01 * k, 0.02 * k}) starts.push_back(v);
    }
    std::mt19937_64 rng(4);
    sampler.run_mcmc(starts, kSteps, rng, false);
    return std::pair{sampler.get_chain().data, sampler.get_log_prob().data};
  };
  const auto alone = run(nullptr);
  ThreadPool pool(3);
  const auto pooled = run(&pool);
  EXPECT_EQ(pooled.first, alone.first);
  EXPECT_EQ(pooled.second, alone.second);
  for (std::size_t at = 0; at < kSteps * kWalkers; ++at) {
    const std::span<const double> theta(alone.first.data() + at * kDim, kDim);
    ASSERT_NEAR(alone.second[at], log_prob(theta, fit.ranges, problem), kFloatRounding) << at;
  }
}

TEST(ThirdLightStepsSetting, GibbsAndMarginalInFullModeOnlyAndErrorsNamingTheKey) {
  struct Case {
    const char* json;
    PosteriorMode mode;
    ThirdLightMode chosen;
    const char* error;  // the whole message, or nullptr
  };
  const std::vector<Case> cases{
      {R"({})", PosteriorMode::full, ThirdLightMode::sampled, nullptr},
      {R"({"third_light_steps": "none"})", PosteriorMode::refine, ThirdLightMode::sampled, nullptr},
      {R"({"third_light_steps": "none"})", PosteriorMode::full, ThirdLightMode::sampled, nullptr},
      {R"({"third_light_steps": "gibbs"})", PosteriorMode::full, ThirdLightMode::gibbs, nullptr},
      {R"({"third_light_steps": "marginal"})", PosteriorMode::full, ThirdLightMode::marginal, nullptr},
      {R"({"third_light_steps": "gibbs"})", PosteriorMode::refine, ThirdLightMode::sampled,
       "data.json: key \"third_light_steps\" needs \"posterior\": \"full\""},
      {R"({"third_light_steps": "marginal"})", PosteriorMode::refine, ThirdLightMode::sampled,
       "data.json: key \"third_light_steps\" needs \"posterior\": \"full\""},
      {R"({"third_light_steps": "Gibbs"})", PosteriorMode::full, ThirdLightMode::sampled,
       "data.json: key \"third_light_steps\" must be \"gibbs\", \"marginal\" or \"none\", not \"Gibbs\""},
      {R"({"third_light_steps": true})", PosteriorMode::full, ThirdLightMode::sampled,
       "data.json: key \"third_light_steps\" must be \"gibbs\", \"marginal\" or \"none\", not true"},
  };
  for (const Case& c : cases) {
    const nlohmann::json settings = nlohmann::json::parse(c.json);
    if (c.error == nullptr) {
      EXPECT_EQ(read_third_light_steps(settings, c.mode), c.chosen) << c.json;
    } else {
      EXPECT_EQ(testing::error_of<InputError>([&] { (void)read_third_light_steps(settings, c.mode); }), c.error)
          << c.json;
    }
  }
}

}  // namespace
}  // namespace cbfit
