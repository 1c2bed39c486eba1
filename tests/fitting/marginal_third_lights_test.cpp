#include "fitting/marginal_third_lights.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <sstream>

#include "fitting/third_light_steps.h"
#include "fitting/two_stage.h"
#include "likelihood/spline.h"
#include "sampler/ensemble_sampler.h"
#include "support/error_message.h"
#include "support/temp_dir.h"
#include "util/errors.h"

namespace cbfit {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

constexpr double kInf = std::numeric_limits<double>::infinity();
// How far the float32 rounding of the model's fluxes may move a log-likelihood of these fixtures.
constexpr double kFloatRounding = 2e-3;

// Two bands of the shipped surrogates (whose curves follow (1 - l3) F0 + l3) with q, incl and both
// l3's free; the data are the models at q 0.4, incl 75 and l3 0.05 and 0.12, plus noise.
struct ShippedBands {
  std::vector<std::string> bands{"Johnson_V", "Johnson_B"};
  std::vector<ModelSession> lc_sessions;
  std::vector<LightCurve> data;
  ParameterLayout layout =
      make_layout(SharedValues{-1, 6200, -1, 0.97, 0.35, 90, 100, 15, 0.9}, std::vector<double>{-1, -1});
  std::vector<Range> ranges{{0.1, 1.0}, {40.0, 90.0}, {0.0, 0.3}, {0.0, 0.3}};

  explicit ShippedBands(std::size_t rows = 60, double err = 0.005) {
    for (const std::string& band : bands)
      lc_sessions.emplace_back(std::filesystem::path(CBFIT_SOURCE_DIR) / "O_model" / (band + "_lc.onnx"),
                               make_session_options(), ModelKind::light_curve);
    BatchEvaluator truth(layout, EvaluatorModels{&lc_sessions, nullptr, nullptr}, 1);
    truth.add_position(std::vector<double>{0.4, 75.0, 0.05, 0.12});
    std::mt19937_64 rng(3);
    std::normal_distribution<double> gauss(0.0, err);
    for (std::size_t b = 0; b < bands.size(); ++b) {
      LightCurve lc;
      for (std::size_t i = 0; i < rows; ++i) {
        lc.phase.push_back((static_cast<double>(i) + 0.5) / static_cast<double>(rows));
        lc.err.push_back(err);
      }
      const std::span<const float> grid = truth.model_curves(b);
      lc.flux = resample_model_curve(std::vector<double>(grid.begin(), grid.end()), lc.phase);
      for (double& f : lc.flux) f += gauss(rng);
      data.push_back(lc);
    }
  }
  FitProblem problem() const { return FitProblem{&layout, &data, &lc_sessions, &bands}; }
};

// ln of the integral of exp(f) over [low, high] with the density 1 / (high - low), by Simpson's rule
// on three pieces: a hundredth of the range at either end finely (where a cut conditional falls
// off steeply), the rest more coarsely.
template <typename F>
double log_mean_over(F&& f, double low, double high) {
  const double edge = 0.01 * (high - low);
  const std::array<std::array<double, 2>, 3> pieces{
      {{low, low + edge}, {low + edge, high - edge}, {high - edge, high}}};
  std::vector<double> values, weights;
  for (const auto& [a, b] : pieces) {
    constexpr int kIntervals = 600;
    const double h = (b - a) / kIntervals;
    for (int k = 0; k <= kIntervals; ++k) {
      values.push_back(f(a + h * k));
      weights.push_back(h / 3.0 * (k == 0 || k == kIntervals ? 1.0 : k % 2 == 1 ? 4.0 : 2.0));
    }
  }
  const double top = *std::max_element(values.begin(), values.end());
  double sum = 0.0;
  for (std::size_t i = 0; i < values.size(); ++i) sum += weights[i] * std::exp(values[i] - top);
  return top + std::log(sum / (high - low));
}

// The bands are independent given q and incl, so the integral over both l3's is the product of
// one integral per band: each taken numerically over the joint log_prob with the other l3 held.
TEST(MarginalThirdLights, TheLogProbabilityIsTheJointIntegratedOverTheThirdLights) {
  struct Case {
    Range v, b;  // the l3 ranges
  };
  // The conditionals inside their ranges; V's cut near its mean; V's 25 sd beyond its range.
  for (const Case& c : {Case{{0.0, 0.3}, {0.0, 0.3}}, Case{{0.05, 0.3}, {0.0, 0.2}}, Case{{0.2, 0.5}, {0.0, 0.3}}}) {
    ShippedBands fit;
    fit.ranges[2] = c.v;
    fit.ranges[3] = c.b;
    const FitProblem problem = fit.problem();
    MarginalThirdLights marginal(problem, fit.ranges, 4);
    ASSERT_EQ(marginal.reduced_dim(), 2u);
    ASSERT_EQ(std::vector<std::size_t>(marginal.indices().begin(), marginal.indices().end()),
              (std::vector<std::size_t>{2, 3}));
    for (const std::vector<double>& at : {std::vector<double>{0.4, 75.0}, std::vector<double>{0.42, 74.0}}) {
      std::vector<double> out(1);
      marginal.log_prob(at, out);
      const double v0 = 0.5 * (c.v.low + c.v.high), b0 = 0.5 * (c.b.low + c.b.high);
      const auto joint = [&](double lv, double lb) {
        return log_prob(std::vector<double>{at[0], at[1], lv, lb}, fit.ranges, problem);
      };
      const double want = log_mean_over([&](double x) { return joint(x, b0); }, c.v.low, c.v.high) +
                          log_mean_over([&](double y) { return joint(v0, y); }, c.b.low, c.b.high) - joint(v0, b0);
      EXPECT_NEAR(out[0], want, kFloatRounding) << c.v.low << " " << at[0];
    }
    // Outside the bounds of the kept coordinates: minus infinity, as log_prob gives.
    std::vector<double> outside(1);
    marginal.log_prob(std::vector<double>{0.4, 95.0}, outside);
    EXPECT_EQ(outside[0], -kInf);
  }
}

// The integral of f over [a, b] by adaptive Simpson's rule.
template <typename F>
double adaptive_simpson(const F& f, double a, double b, double fa, double fm, double fb, double whole, double eps,
                        int depth) {
  const double m = 0.5 * (a + b), lm = 0.5 * (a + m), rm = 0.5 * (m + b);
  const double flm = f(lm), frm = f(rm);
  const double left = (m - a) / 6.0 * (fa + 4.0 * flm + fm), right = (b - m) / 6.0 * (fm + 4.0 * frm + fb);
  if (depth <= 0 || std::abs(left + right - whole) <= 15.0 * eps) return left + right + (left + right - whole) / 15.0;
  return adaptive_simpson(f, a, m, fa, flm, fm, left, 0.5 * eps, depth - 1) +
         adaptive_simpson(f, m, b, fm, frm, fb, right, 0.5 * eps, depth - 1);
}
// On 200 pieces first, so that no narrow peak goes unseen.
template <typename F>
double integrate(const F& f, double a, double b, double eps) {
  constexpr int kPieces = 200;
  double sum = 0.0;
  for (int p = 0; p < kPieces; ++p) {
    const double lo = a + (b - a) * p / kPieces, hi = a + (b - a) * (p + 1) / kPieces;
    const double fa = f(lo), fm = f(0.5 * (lo + hi)), fb = f(hi);
    sum += adaptive_simpson(f, lo, hi, fa, fm, fb, (hi - lo) / 6.0 * (fa + 4.0 * fm + fb), eps / kPieces, 30);
  }
  return sum;
}

// With the model error shared by the bands (the shipped models' joint factor) the l3's couple: the
// joint log_prob is a quadratic in both at once (checked at points it was not fitted to), and the
// marginal is its integral over the box; a completed row's value is the joint log_prob there.
TEST(MarginalThirdLights, WithAJointModelErrorTheLogProbabilityIsTheJointIntegratedOverBothThirdLights) {
  struct Case {
    Range v, b;
  };
  // Both inside; V's cut near its mean; V's far beyond its range.
  for (const Case& c : {Case{{0.0, 0.3}, {0.0, 0.3}}, Case{{0.05, 0.3}, {0.0, 0.3}}, Case{{0.2, 0.5}, {0.0, 0.3}}}) {
    ShippedBands fit;
    fit.ranges[2] = c.v;
    fit.ranges[3] = c.b;
    const JointModelError joint_error = build_joint_model_error(
        fit.data, fit.bands, std::filesystem::path(CBFIT_SOURCE_DIR) / "O_model" / "joint_error_factor.json", 1.25);
    FitProblem problem = fit.problem();
    problem.joint_model_error = &joint_error;
    MarginalThirdLights marginal(problem, fit.ranges, 4);
    const std::vector<double> at{0.4, 75.0};
    std::vector<double> out(1);
    marginal.log_prob(at, out);
    // Q(x, y) = c0 + c1 x + c2 y + c3 x^2 + c4 x y + c5 y^2 through six points of the joint
    // log-likelihood (wide apart, so that the float32 rounding of the model moves it little).
    const auto joint_at = [&](double lv, double lb) {
      return log_likelihood(std::vector<double>{at[0], at[1], lv, lb}, problem);
    };
    const std::array<std::array<double, 2>, 6> points{
        {{0.05, 0.12}, {0.25, 0.12}, {0.05, 0.32}, {-0.15, 0.12}, {0.05, -0.08}, {0.2, 0.27}}};
    std::array<std::array<double, 7>, 6> system{};
    for (std::size_t i = 0; i < 6; ++i) {
      const auto [x, y] = points[i];
      system[i] = {1.0, x, y, x * x, x * y, y * y, joint_at(x, y)};
    }
    for (std::size_t col = 0; col < 6; ++col) {
      std::size_t pivot = col;
      for (std::size_t r = col + 1; r < 6; ++r)
        if (std::abs(system[r][col]) > std::abs(system[pivot][col])) pivot = r;
      std::swap(system[col], system[pivot]);
      for (std::size_t r = 0; r < 6; ++r)
        if (r != col) {
          const double factor = system[r][col] / system[col][col];
          for (std::size_t k = col; k < 7; ++k) system[r][k] -= factor * system[col][k];
        }
    }
    std::array<double, 6> q{};
    for (std::size_t i = 0; i < 6; ++i) q[i] = system[i][6] / system[i][i];
    const auto quadratic = [&q](double x, double y) {
      return q[0] + q[1] * x + q[2] * y + q[3] * x * x + q[4] * x * y + q[5] * y * y;
    };
    for (const auto& [x, y] : std::vector<std::array<double, 2>>{{0.06, 0.11}, {0.21, 0.02}, {0.3, 0.3}})
      ASSERT_NEAR(quadratic(x, y), joint_at(x, y), kFloatRounding) << x << " " << y;
    // Its integral over the box, scaled by its value at the box's point nearest the peak.
    double top = -kInf;
    for (int i = 0; i <= 300; ++i)
      for (int j = 0; j <= 300; ++j)
        top = std::max(
            top, quadratic(c.v.low + (c.v.high - c.v.low) * i / 300.0, c.b.low + (c.b.high - c.b.low) * j / 300.0));
    const double mass = integrate(
        [&](double x) {
          return integrate([&](double y) { return std::exp(quadratic(x, y) - top); }, c.b.low, c.b.high, 1e-12);
        },
        c.v.low, c.v.high, 1e-12);
    const double want = top + std::log(mass / ((c.v.high - c.v.low) * (c.b.high - c.b.low)));
    EXPECT_NEAR(out[0], want, kFloatRounding) << c.v.low;
    // Without the joint factor the value differs, by far more than the model's rounding (the
    // coupling counts).
    MarginalThirdLights apart(fit.problem(), fit.ranges, 4);
    std::vector<double> separate(1);
    apart.log_prob(at, separate);
    EXPECT_GT(std::abs(separate[0] - out[0]), 10 * kFloatRounding) << c.v.low;
    // Completed rows: inside the ranges, with the joint log_prob of the row.
    std::mt19937_64 rng(5);
    std::vector<double> full(4), joint(1);
    for (int d = 0; d < 20; ++d) {
      marginal.complete(at, out, full, joint, rng);
      ASSERT_TRUE(c.v.low <= full[2] && full[2] <= c.v.high && c.b.low <= full[3] && full[3] <= c.b.high);
      ASSERT_NEAR(joint[0], log_prob(full, fit.ranges, problem), kFloatRounding) << d;
    }
  }
}

// One band's l3 integrated, the other's held (a range of width 0): the marginal is the joint
// log_prob integrated over the one, the held band's shared projection counted at its value.
TEST(MarginalThirdLights, WithAJointModelErrorAndOneThirdLightHeldTheOtherIsIntegrated) {
  ShippedBands fit;
  fit.ranges[3] = {0.12, 0.12};
  const JointModelError joint_error = build_joint_model_error(
      fit.data, fit.bands, std::filesystem::path(CBFIT_SOURCE_DIR) / "O_model" / "joint_error_factor.json", 1.25);
  FitProblem problem = fit.problem();
  problem.joint_model_error = &joint_error;
  MarginalThirdLights marginal(problem, fit.ranges, 4);
  ASSERT_EQ(std::vector<std::size_t>(marginal.indices().begin(), marginal.indices().end()),
            (std::vector<std::size_t>{2}));
  for (const std::vector<double>& at : {std::vector<double>{0.4, 75.0, 0.12}, std::vector<double>{0.42, 74.0, 0.12}}) {
    std::vector<double> out(1);
    marginal.log_prob(at, out);
    const double want = log_mean_over(
        [&](double lv) {
          return log_prob(std::vector<double>{at[0], at[1], lv, 0.12}, fit.ranges, problem);
        },
        fit.ranges[2].low, fit.ranges[2].high);
    EXPECT_NEAR(out[0], want, kFloatRounding) << at[0];
  }
}

// The mean and variance of N(mean, sd^2) truncated to [lo, hi] (moderate cuts).
std::pair<double, double> truncated_moments(double mean, double sd, double lo, double hi) {
  const auto phi = [](double x) { return std::exp(-0.5 * x * x) / std::sqrt(2.0 * std::numbers::pi); };
  const auto cdf = [](double x) { return 0.5 * std::erfc(-x / std::numbers::sqrt2); };
  const double a = (lo - mean) / sd, b = (hi - mean) / sd, z = cdf(b) - cdf(a);
  const double ratio = (phi(a) - phi(b)) / z, second = (a * phi(a) - b * phi(b)) / z;
  return {mean + sd * ratio, sd * sd * (1.0 + second - ratio * ratio)};
}

TEST(MarginalThirdLights, CompletedRowsDrawEachThirdLightFromItsTruncatedConditional) {
  ShippedBands fit;
  fit.ranges[2] = {0.05, 0.3};  // V's conditional cut near its mean
  const FitProblem problem = fit.problem();
  MarginalThirdLights marginal(problem, fit.ranges, 4);
  const std::vector<double> at{0.4, 75.0, 0.45, 95.0};  // the second row is outside the bounds
  std::vector<double> lp(2);
  marginal.log_prob(at, lp);
  ASSERT_EQ(lp[1], -kInf);
  // Each conditional from the joint log_prob at three l3's (the other l3 held).
  std::array<std::pair<double, double>, 2> conditional{};
  for (std::size_t k = 0; k < 2; ++k) {
    const std::array<double, 3> x{0.1, 0.0, 0.2};
    std::array<double, 3> y{};
    for (std::size_t i = 0; i < 3; ++i) {
      std::vector<double> theta{0.4, 75.0, 0.1, 0.1};
      theta[2 + k] = x[i];
      y[i] = log_likelihood(theta, problem);
    }
    const Quadratic q = quadratic_through(x, y);
    conditional[k] = {x[0] + q.slope / (-2.0 * q.curvature), std::sqrt(-0.5 / q.curvature)};
  }
  std::mt19937_64 rng(12);
  constexpr int kDraws = 4000;
  std::array<double, 2> sum{}, squares{};
  std::vector<double> full(8), joint(2);
  for (int d = 0; d < kDraws; ++d) {
    marginal.complete(at, lp, full, joint, rng);
    ASSERT_EQ(full[0], 0.4);
    ASSERT_EQ(full[1], 75.0);
    ASSERT_NEAR(joint[0], log_prob(std::span<const double>(full).first(4), fit.ranges, problem), kFloatRounding) << d;
    for (std::size_t k = 0; k < 2; ++k) {
      ASSERT_TRUE(fit.ranges[2 + k].low <= full[2 + k] && full[2 + k] <= fit.ranges[2 + k].high);
      sum[k] += full[2 + k];
      squares[k] += full[2 + k] * full[2 + k];
    }
    // A row of minus infinity: its l3's at the ranges' low ends.
    ASSERT_EQ(joint[1], -kInf);
    ASSERT_EQ(full[6], 0.05);
    ASSERT_EQ(full[7], 0.0);
  }
  for (std::size_t k = 0; k < 2; ++k) {
    const Range r = fit.ranges[2 + k];
    const auto [mean, variance] = truncated_moments(conditional[k].first, conditional[k].second, r.low, r.high);
    const double m = sum[k] / kDraws, v = squares[k] / kDraws - m * m;
    EXPECT_NEAR(m, mean, 5.0 * std::sqrt(variance / kDraws)) << k;
    EXPECT_NEAR(v / variance, 1.0, 0.1) << k;
  }
  // The V band is cut: its draws' mean lies well above its conditional's.
  EXPECT_GT(sum[0] / kDraws, conditional[0].first + 0.5 * conditional[0].second);
}

// The ensemble over (q, incl) with the l3's integrated out and completed gives the posterior of the
// sampler over all four coordinates, within the Monte-Carlo error; on a pool, the same chain as
// without one.
// The same with the model error shared by the bands, whose l3's are integrated out and drawn together.
TEST(MarginalThirdLights, ASampledRunGivesThePosteriorOfThePlainSampler) {
  const ShippedBands fit(40, 0.01);
  const JointModelError joint_error = build_joint_model_error(
      fit.data, fit.bands, std::filesystem::path(CBFIT_SOURCE_DIR) / "O_model" / "joint_error_factor.json", 1.25);
  for (const bool joint : {false, true}) {
    SCOPED_TRACE(joint ? "joint model error" : "each band's own");
    FitProblem problem = fit.problem();
    if (joint) problem.joint_model_error = &joint_error;
    constexpr std::size_t kWalkers = 16, kSteps = 1500, kBurn = 300;
    std::vector<double> starts;
    std::mt19937_64 start_rng(2);
    std::normal_distribution<double> jitter(0.0, 1.0);
    for (std::size_t w = 0; w < kWalkers; ++w)
      for (const double v : {0.4 + 0.01 * jitter(start_rng), 75.0 + 0.3 * jitter(start_rng),
                             0.06 + 0.005 * jitter(start_rng), 0.11 + 0.005 * jitter(start_rng)})
        starts.push_back(v);
    // Plain: all four coordinates.
    LikelihoodWorkspace ws(problem, kWalkers);
    EnsembleSampler plain(kWalkers, 4,
                          BatchLogProbFn([&](std::span<const double> positions, std::span<double> out, std::size_t) {
                            log_prob_batch(positions, fit.ranges, problem, ws, out);
                          }),
                          nullptr);
    plain.set_moves(kMixedMoves);
    std::mt19937_64 rng(5);
    plain.run_mcmc(starts, kSteps, rng, false);
    const auto run_marginal = [&](ThreadPool* pool, std::size_t pieces) {
      MarginalThirdLights marginal(problem, fit.ranges, kWalkers / 2, pool, pieces);
      EnsembleSampler sampler(kWalkers, 2, marginal.log_prob_fn(), nullptr, marginal.completion());
      sampler.set_moves(kMixedMoves);
      std::mt19937_64 rng2(6);
      sampler.run_mcmc(marginal.reduce(starts), kSteps, rng2, false);
      return std::pair{sampler.get_chain(), sampler.get_log_prob()};
    };
    const auto result = run_marginal(nullptr, 1);
    const Chain& chain = result.first;
    const LogProbs& log_probs = result.second;
    ASSERT_EQ(chain.dim, 4u);
    // Every recorded log-probability is the joint one of its recorded row.
    for (std::size_t at = 0; at < kSteps * kWalkers; at += 97)
      ASSERT_NEAR(log_probs.data[at],
                  log_prob(std::span<const double>(chain.data).subspan(at * 4, 4), fit.ranges, problem), kFloatRounding)
          << at;
    const Chain reference = plain.get_chain(kBurn);
    const Chain kept = [&] {
      Chain c = chain;
      c.steps -= kBurn;
      c.data.erase(c.data.begin(), c.data.begin() + static_cast<std::ptrdiff_t>(kBurn * kWalkers * 4));
      return c;
    }();
    for (std::size_t k = 0; k < 4; ++k) {
      const auto moments = [k](const Chain& c) {
        double s = 0.0, s2 = 0.0;
        const double n = static_cast<double>(c.steps * c.walkers);
        for (std::size_t i = 0; i < c.steps * c.walkers; ++i) {
          s += c.data[i * 4 + k];
          s2 += c.data[i * 4 + k] * c.data[i * 4 + k];
        }
        return std::pair{s / n, std::sqrt(s2 / n - (s / n) * (s / n))};
      };
      const auto [m0, sd0] = moments(reference);
      const auto [m1, sd1] = moments(kept);
      EXPECT_NEAR(m1, m0, 0.25 * sd0) << "coordinate " << k;
      EXPECT_NEAR(sd1 / sd0, 1.0, 0.2) << "coordinate " << k;
    }
    // Each band's model runs in pieces: the same chain with a pool of three and without one.
    ThreadPool pool(3);
    const auto pooled = run_marginal(&pool, 4);
    const auto alone = run_marginal(nullptr, 4);
    EXPECT_EQ(pooled.first.data, alone.first.data);
    EXPECT_EQ(pooled.second.data, alone.second.data);
    // In one piece per band, with a pool, the chain of the calling thread.
    const auto whole = run_marginal(&pool, 1);
    EXPECT_EQ(whole.first.data, chain.data);
    EXPECT_EQ(whole.second.data, log_probs.data);
  }
}

// A light-curve model that does not follow (1 - l3) F0 + l3 is refused, naming its file; a run
// with nothing free but the third lights is refused naming the key.
TEST(MarginalThirdLights, RunsItCannotServeAreRefusedWithClearMessages) {
  const std::filesystem::path affine = std::filesystem::path(CBFIT_TEST_DATA_DIR) / "models/affine/O_model";
  std::vector<ModelSession> sessions;
  sessions.emplace_back(affine / "band1_lc.onnx", make_session_options(), ModelKind::light_curve);
  const std::vector<LightCurve> data{LightCurve{{0.1, 0.5, 0.9}, {0.97, 0.95, 0.97}, {0.01, 0.01, 0.01}}};
  const std::vector<std::string> bands{"band1"};
  const ParameterLayout layout =
      make_layout(SharedValues{-1, 6000, 80, 1, 0.3, 90, 90, 10, 0.9}, std::vector<double>{-1});
  const FitProblem problem{&layout, &data, &sessions, &bands};
  const std::vector<Range> ranges{{0.1, 1.0}, {0.0, 0.5}};
  const MarginalThirdLights marginal(problem, ranges, 4);
  EXPECT_THAT(testing::error_of<ModelError>([&] {
                marginal.check_third_light_law(std::vector<double>{0.5, 0.1});
              }),
              AllOf(HasSubstr("band1_lc.onnx: its light curve strays by "),
                    HasSubstr("from (1 - l3) F0 + l3, more than \"third_light_steps\": \"marginal\" allows")));
  // The shipped surrogates pass.
  const ShippedBands shipped;
  const MarginalThirdLights fine(shipped.problem(), shipped.ranges, 4);
  EXPECT_NO_THROW(fine.check_third_light_law(std::vector<double>{0.4, 75.0, 0.1, 0.1, 0.7, 50.0, 0.2, 0.0}));

  const ParameterLayout only_l3 =
      make_layout(SharedValues{0.4, 6000, 80, 1, 0.3, 90, 90, 10, 0.9}, std::vector<double>{-1});
  const FitProblem l3_alone{&only_l3, &data, &sessions, &bands};
  testing::TempDir dir;
  dir.write("data.json",
            R"({"l3":[0,0.5],"MCMC1_nwalkers":4,"MCMC1_run_times":600,"MCMC2_nwalkers":4,"MCMC2_run_times":100,
                "third_light_steps":"marginal"})");
  const TwoStageOptions options{.settings = dir / "data.json",
                                .step1 = dir / "step1.h5",
                                .step2 = dir / "step2.h5",
                                .progress = false,
                                .max_threads = 2};
  std::mt19937_64 rng(1);
  std::ostringstream console;
  EXPECT_EQ(testing::error_of<InputError>([&] {
              (void)run_two_stage(l3_alone, rng, console, options,
                                  PosteriorChoice{PosteriorMode::full, {}, SamplerMoves::mixed});
            }),
            "data.json: key \"third_light_steps\" \"marginal\" needs a free parameter besides the third lights");
  EXPECT_FALSE(std::filesystem::exists(dir / "step1.h5"));
}

// A whole two-stage run: both stores hold every free parameter, the l3's among them drawn, and the
// joint log-probability of each stored row.
TEST(MarginalThirdLights, ATwoStageRunStoresCompletedRowsAndTheirJointLogProbabilities) {
  const ShippedBands fit;
  testing::TempDir dir;
  dir.write("data.json", R"({"q":[0.1,1],"incl":[40,90],"l3":[0,0.3],"MCMC1_nwalkers":8,"MCMC1_run_times":600,
                             "MCMC2_nwalkers":8,"MCMC2_run_times":80,"third_light_steps":"marginal"})");
  const TwoStageOptions options{.settings = dir / "data.json",
                                .step1 = dir / "step1.h5",
                                .step2 = dir / "step2.h5",
                                .progress = false,
                                .max_threads = 2};
  std::mt19937_64 rng(4);
  std::ostringstream console;
  const TwoStageResult r = run_two_stage(fit.problem(), rng, console, options,
                                         PosteriorChoice{PosteriorMode::full, {}, SamplerMoves::mixed});
  ASSERT_EQ(r.median.size(), 4u);
  for (const auto& store : {dir / "step1.h5", dir / "step2.h5"}) {
    const Chain chain = read_chain(store);
    const LogProbs stored = read_log_prob(store);
    ASSERT_EQ(chain.dim, 4u);
    std::size_t l3_changes = 0;
    for (std::size_t s = 0; s < chain.steps; s += 7)
      for (std::size_t w = 0; w < chain.walkers; ++w) {
        const std::span<const double> theta(chain.data.data() + (s * chain.walkers + w) * 4, 4);
        ASSERT_NEAR(stored.at(s, w), log_prob(theta, fit.ranges, fit.problem()), kFloatRounding);
        if (s > 0 && theta[2] != chain.at(s - 1, w, 2)) ++l3_changes;
      }
    EXPECT_GT(l3_changes, 0u);
  }
}

}  // namespace
}  // namespace cbfit
