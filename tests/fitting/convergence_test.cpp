/*
 * Checks the chain diagnostics from the autocorrelation function up to the text a user reads. The
 * function is compared with a direct sum, and the integrated times with autoregressive series
 * whose exact time is known. The file and warning tests instead fill StageDiagnostics by hand, so
 * their expected figures can be worked out without sampling. Random input comes from fixed seeds,
 * which makes each run repeat the same numbers.
 */
#include "fitting/convergence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "support/temp_dir.h"

namespace cbfit {
namespace {

using ::testing::HasSubstr;

// The autocorrelation function by its definition, O(n^2).
std::vector<double> direct_acf(const std::vector<double>& x) {
  const auto n = x.size();
  double mean = 0.0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(n);
  std::vector<double> acf(n, 0.0);
  // The sums are not divided by the number of pairs at each lag; only the division by lag 0
  // follows. For 1, 2, 3 the deviations are -1, 0, 1, the sums 2, 0, -1 and the result 1, 0, -0.5.
  for (std::size_t lag = 0; lag < n; ++lag)
    for (std::size_t i = 0; i + lag < n; ++i) acf[lag] += (x[i] - mean) * (x[i + lag] - mean);
  const double zero = acf[0];
  for (double& v : acf) v /= zero;
  return acf;
}

// Walkers of an AR(1) series x_t = phi x_{t-1} + e_t, whose integrated time is (1 + phi) / (1 - phi).
Chain ar1_chain(double phi, std::size_t steps, std::size_t walkers, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  Chain c{steps, walkers, 1, std::vector<double>(steps * walkers)};
  for (std::size_t w = 0; w < walkers; ++w) {
    // Starts each walker from the stationary distribution, whose variance is 1 / (1 - phi^2), so
    // the series needs no burn-in. This requires |phi| < 1; for 0.9 the starting deviation is
    // about 2.29.
    double x = normal(rng) / std::sqrt(1 - phi * phi);
    for (std::size_t s = 0; s < steps; ++s) {
      x = phi * x + normal(rng);
      // The walkers of one step lie side by side, although the loops fill one walker at a time.
      c.data[s * walkers + w] = x;
    }
  }
  return c;
}

TEST(Autocorrelation, TheFftFormAgreesWithTheDefinitionForAnyLength) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> normal(0.0, 1.0);
  // Lengths on and off powers of two, so that errors in padding or wrap-around of the transform
  // show up.
  for (const std::size_t n : {1u, 2u, 5u, 64u, 100u, 257u}) {
    std::vector<double> x(n);
    double level = 0.0;
    for (double& v : x) v = level += normal(rng);  // a random walk: strongly correlated
    // A single value equals its mean, so normalising would divide 0 by 0.
    if (n == 1) continue;                            // one value has no defined function
    const std::vector<double> got = autocorr_function(x);
    const std::vector<double> want = direct_acf(x);
    ASSERT_EQ(got.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << "n " << n << " lag " << i;
  }
}

TEST(IntegratedTime, RecoversTheTimeOfKnownSeries) {
  struct Case {
    double phi;
    double expected;
  };
  // For phi 0.9 the time is 1.9 / 0.1 = 19, so 20000 steps cover about 1050 times per walker. That
  // is long enough for the estimate to fall within the 10 percent allowed below.
  for (const Case c : {Case{0.0, 1.0}, Case{0.5, 3.0}, Case{0.9, 19.0}}) {
    const Chain chain = ar1_chain(c.phi, 20000, 8, 17);
    const std::vector<double> tau = integrated_time(chain);
    ASSERT_EQ(tau.size(), 1u);
    EXPECT_NEAR(tau[0], c.expected, 0.1 * c.expected) << "phi " << c.phi;
  }
}

// A long chain's parameters are shared between threads; each time must still be the one its
// parameter gives alone, bit for bit (the stored convergence figures do not depend on the cores).
TEST(IntegratedTime, EachParameterOfALongChainHasItsTimeAlone) {
  const std::vector<Chain> alone{ar1_chain(0.2, 3000, 8, 1), ar1_chain(0.6, 3000, 8, 2), ar1_chain(0.9, 3000, 8, 3)};
  Chain chain{3000, 8, alone.size(), {}};
  // Interleaves the three chains: i runs over step and walker together, and the parameter is the
  // fastest index. The combined chain then holds exactly the values that the separate ones do.
  for (std::size_t i = 0; i < 3000 * 8; ++i)
    for (const Chain& one : alone) chain.data.push_back(one.data[i]);
  const std::vector<double> tau = integrated_time(chain);
  ASSERT_EQ(tau.size(), alone.size());
  for (std::size_t k = 0; k < alone.size(); ++k) EXPECT_EQ(tau[k], integrated_time(alone[k])[0]) << "parameter " << k;
}

TEST(IntegratedTime, ASeriesThatNeverChangesHasNoTime) {
  // Four steps, two walkers and two parameters, with the parameters alternating. The first is 1.0
  // throughout and has zero variance, so its time is NaN, which must not spread to the second.
  const Chain chain{4, 2, 2, {1.0, 5.0, 1.0, 6.0, 1.0, 5.5, 1.0, 7.0, 1.0, 5.0, 1.0, 6.5, 1.0, 5.0, 1.0, 6.0}};
  const std::vector<double> tau = integrated_time(chain);
  EXPECT_TRUE(std::isnan(tau[0]));
  EXPECT_TRUE(std::isfinite(tau[1]));
}

TEST(ConvergenceFile, OneRowPerStageAndParameterWithEmptyFieldsForAnUndefinedTime) {
  testing::TempDir dir;
  // The numbers after the stage are burn-in, steps, walkers and acceptance. For q, 1000 steps /
  // tau 10 gives 100 steps per tau, and times 20 walkers gives 2000 effective samples. A NaN tau
  // leaves all three derived fields empty.
  StageDiagnostics one{"1", 500, 1000, 20, 0.25, {10.0, 40.0}};
  StageDiagnostics two{"2", 0, 300, 20, 0.5, {std::nan(""), 4.0}};
  const std::vector<StageDiagnostics> stages{one, two};
  const std::vector<std::string> labels{"q", "SDSS_g_l3"};
  write_convergence(dir / "convergence.csv", stages, labels);
  EXPECT_EQ(testing::read_file(dir / "convergence.csv"),
            "stage,parameter,burn_in,steps,acceptance_fraction,tau,steps_per_tau,effective_samples\n"
            "1,q,500,1000,0.25,10,100,2000\n"
            "1,SDSS_g_l3,500,1000,0.25,40,25,500\n"
            "2,q,0,300,0.5,,,\n"
            "2,SDSS_g_l3,0,300,0.5,4,75,1500\n");
}

TEST(ConvergenceWarning, OneLineWhenTooFewTimesRanOrTheAcceptanceIsOff) {
  const std::vector<std::string> labels{"q", "incl"};
  struct Case {
    double steps;
    double acceptance;
    std::vector<const char*> expected;  // empty: no warning
  };
  // The step count is judged before rounding: 2499 / 50 = 49.98 is too few, although the message
  // prints 50. The last case breaks both limits and must still give one line.
  const std::vector<Case> cases = {
      {5000, 0.3, {}},                                   // 100 times of the slowest (tau 50)
      {2500, 0.15, {}},                                  // exactly 50 times, acceptance at its bound
      {2499, 0.7, {"stage 1 ran 50", "\"incl\"", "tau = 50"}},
      {5000, 0.1, {"acceptance fraction of 0.1"}},
      {5000, 0.75, {"acceptance fraction of 0.75"}},
      {1000, 0.05, {"ran 20 autocorrelation times", " and has a mean acceptance"}},
  };
  for (const Case& c : cases) {
    // The times are 12 for q and 50 for incl. The slowest parameter decides, which is why the
    // message names incl.
    const StageDiagnostics stage{"1", 500, static_cast<std::size_t>(c.steps), 10, c.acceptance, {12.0, 50.0}};
    const auto warning = convergence_warning(stage, labels);
    if (c.expected.empty()) {
      // The streamed value is evaluated only when the expectation fails, which is when a warning
      // exists to dereference.
      EXPECT_FALSE(warning.has_value()) << *warning;
      continue;
    }
    ASSERT_TRUE(warning.has_value()) << c.steps;
    EXPECT_EQ(warning->find('\n'), std::string::npos);
    EXPECT_THAT(*warning, HasSubstr("warning: sampling stage 1 "));
    for (const char* part : c.expected) EXPECT_THAT(*warning, HasSubstr(part)) << *warning;
  }
}

}  // namespace
}  // namespace cbfit
