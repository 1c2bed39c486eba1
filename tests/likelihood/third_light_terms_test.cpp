// A band's log-likelihood as a quadratic in its third light, and the third light integrated out.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <numbers>
#include <random>

#include "likelihood/likelihood.h"
#include "likelihood/model_error.h"
#include "likelihood/spline.h"
#include "support/temp_dir.h"

namespace cbfit {
namespace {

// A shipped light-curve model: its curve follows (1 - l3) F0 + l3, and it states a factor of its
// error (rank 21).
const std::filesystem::path kShipped = std::filesystem::path(CBFIT_SOURCE_DIR) / "O_model" / "Johnson_V_lc.onnx";

// A copy of the shipped model in `dir`, with its stated factor hidden (the key renamed in place)
// unless `with_factor`.
std::filesystem::path shipped_copy(const testing::TempDir& dir, bool with_factor) {
  std::ifstream in(kShipped, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!with_factor) {
    const std::string key(kFluxErrorFactorKey);
    const std::size_t at = bytes.find(key);
    if (at != std::string::npos) bytes[at + key.size() - 1] = 'X';
  }
  auto file = dir / "Johnson_V_lc.onnx";
  std::ofstream(file, std::ios::binary) << bytes;
  return file;
}

// Every form of the band's likelihood (stated errors alone, a model_sigma, a factor; each with and
// without a fitted error scale; a phase offset with a factor): the quadratic's value at any l3 is
// the band's log-likelihood there, whatever the l3 the terms were evaluated at.
TEST(ThirdLightTerms, TheQuadraticIsTheBandsLogLikelihoodAtEveryThirdLight) {
  struct Case {
    const char* name;
    bool model_error;
    bool factor;
    double sigma_m;
    bool scale;
    bool offset;
  };
  const std::vector<Case> cases{
      {"stated errors", false, false, 0.0, false, false},
      {"model_sigma", true, false, 0.004, false, false},
      {"factor", true, true, 0.0, false, false},
      {"scale alone", false, false, 0.0, true, false},
      {"scale and model_sigma", true, false, 0.004, true, false},
      {"scale and factor", true, true, 0.0, true, false},
      {"offset and factor", true, true, 0.0, false, true},
      {"offset, scale and factor", true, true, 0.0, true, true},
  };
  constexpr std::size_t kRows = 70;
  for (const Case& c : cases) {
    testing::TempDir dir;
    const auto file = shipped_copy(dir, c.factor);
    std::vector<ModelSession> models;
    models.emplace_back(file, make_session_options(), ModelKind::light_curve);
    ParameterLayout layout =
        make_layout(SharedValues{-1, 6200, -1, 0.97, 0.35, 90, 100, 15, 0.9}, std::vector<double>{-1});
    layout.phase_offset = c.offset;
    layout.error_scale = c.scale;
    // The model at q 0.4, incl 75, l3 0.1, plus noise.
    std::mt19937_64 rng(8);
    std::normal_distribution<double> gauss(0.0, 0.005);
    LightCurve lc;
    for (std::size_t i = 0; i < kRows; ++i) {
      lc.phase.push_back((static_cast<double>(i) + 0.3) / kRows);
      lc.err.push_back(0.004 + 0.002 * static_cast<double>(i % 3));
    }
    {
      const ParameterLayout plain =
          make_layout(SharedValues{-1, 6200, -1, 0.97, 0.35, 90, 100, 15, 0.9}, std::vector<double>{-1});
      BatchEvaluator at_truth(plain, EvaluatorModels{&models, nullptr, nullptr}, 1);
      at_truth.add_position(std::vector<double>{0.4, 75.0, 0.1});
      const std::span<const float> grid = at_truth.model_curves(0);
      lc.flux = resample_model_curve(std::vector<double>(grid.begin(), grid.end()), lc.phase);
      for (double& f : lc.flux) f += gauss(rng);
    }
    const std::vector<LightCurve> data{lc};
    const std::vector<std::string> bands{"Johnson_V"};
    std::map<std::string, double, std::less<>> sigma;
    if (c.sigma_m > 0) sigma["Johnson_V"] = c.sigma_m;
    const ModelErrorTerms terms = build_model_error(data, models, bands, sigma, 2.0, c.scale);
    const FitProblem problem{&layout, &data, &models, &bands, c.model_error ? &terms : nullptr};
    const auto theta_at = [&](double l3) {
      std::vector<double> theta{0.4, 75.0, l3};
      if (c.offset) theta.push_back(0.013);
      if (c.scale) theta.push_back(1.3);
      return theta;
    };
    LikelihoodWorkspace ws(problem, 2);
    ws.evaluator.add_position(theta_at(0.0));
    ws.evaluator.add_position(theta_at(0.35));
    ThirdLightScratch scratch;
    std::vector<ThirdLightTerms> out(2);
    band_third_light_terms(problem, 0, ws, scratch, out);
    ASSERT_GT(out[0].precision, 0.0) << c.name;
    EXPECT_NEAR(out[1].precision, out[0].precision, 1e-5 * out[0].precision) << c.name;
    EXPECT_NEAR(out[1].mean, out[0].mean, 1e-5) << c.name;
    EXPECT_NEAR(out[1].peak, out[0].peak, 1e-3) << c.name;
    // Across [0, 0.6] the log-likelihood falls by some 1e4 or more; the float32 model outputs
    // move it by about 1e-3.
    for (const double l3 : {0.0, 0.07, 0.2, 0.45, 0.6}) {
      const double want = log_likelihood(theta_at(l3), problem);
      const double got = out[0].peak - 0.5 * out[0].precision * (l3 - out[0].mean) * (l3 - out[0].mean);
      EXPECT_NEAR(got, want, 2e-3 + 1e-9 * std::abs(want)) << c.name << ", l3 " << l3;
    }
    EXPECT_GT(0.5 * out[0].precision * 0.36, 1e3) << c.name;  // the fixture pins l3
  }
}

// The closed form against a numerical integral of exp(L) over the range, for a conditional inside
// the range, cut by it near its mean, 30 and 50 sd away from it (far tails), nearly flat over it
// and a hundred times narrower than it.
TEST(MarginalThirdLight, TheClosedFormIsTheIntegralOverTheRangeEvenFarInTheTails) {
  struct Case {
    double precision, mean, low, high;
  };
  const std::vector<Case> cases{
      {1e4, 0.1, 0.0, 0.3}, {1e4, -0.02, 0.0, 0.3}, {1e4, -0.3, 0.0, 0.3}, {1e4, 0.8, 0.0, 0.3},
      {1.0, 0.1, 0.0, 0.3}, {1e8, 0.15, 0.0, 0.3},  {4e4, 0.25, 0.2, 0.6},
  };
  for (const Case& c : cases) {
    const ThirdLightTerms terms{c.precision, c.mean, -12.5};
    const auto L = [&](double x) { return terms.peak - 0.5 * c.precision * (x - c.mean) * (x - c.mean); };
    // Simpson's rule on exp(L - its largest value in the range).
    const double top = L(std::clamp(c.mean, c.low, c.high));
    constexpr int kIntervals = 400000;
    const double h = (c.high - c.low) / kIntervals;
    double sum = 0.0;
    for (int k = 0; k <= kIntervals; ++k) {
      const double weight = (k == 0 || k == kIntervals) ? 1.0 : (k % 2 == 1 ? 4.0 : 2.0);
      sum += weight * std::exp(L(c.low + k * h) - top);
    }
    const double want = top + std::log(sum * h / 3.0) - std::log(c.high - c.low);
    EXPECT_NEAR(marginal_third_light(terms, Range{c.low, c.high}), want, 1e-6 * std::max(1.0, std::abs(want)))
        << c.precision << " " << c.mean << " [" << c.low << ", " << c.high << "]";
  }
  // A band whose curve does not change with l3: its likelihood as it is.
  EXPECT_EQ(marginal_third_light(ThirdLightTerms{0.0, 0.0, -3.0}, Range{0.0, 0.5}), -3.0);
  // The mass of the normal in closed form where erfc is exact, and symmetric far out.
  EXPECT_NEAR(log_normal_mass(-1.0, 2.0),
              std::log(0.5 * std::erfc(-2.0 / std::numbers::sqrt2) - 0.5 * std::erfc(1.0 / std::numbers::sqrt2)),
              1e-14);
  EXPECT_DOUBLE_EQ(log_normal_mass(40.0, 41.0), log_normal_mass(-41.0, -40.0));
  // ln Q(40) by the continued fraction of Mills' ratio: Q(a) = phi(a) / (a + 1 / (a + 2 / (a + ...))).
  double fraction = 40.0;
  for (int k = 200; k >= 1; --k) fraction = 40.0 + k / fraction;
  const double log_q40 = -0.5 * 1600.0 - 0.5 * std::log(2.0 * std::numbers::pi) - std::log(fraction);
  EXPECT_NEAR(log_normal_mass(40.0, 41.0), log_q40, 1e-12 * 800.0);
  EXPECT_NEAR(log_normal_mass(34.99, 1e3), log_normal_mass(35.01, 1e3) + 35.0 * 0.02, 1e-3);  // the series' seam
}

}  // namespace
}  // namespace cbfit
