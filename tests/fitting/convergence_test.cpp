/*
 * Tests the convergence figures of sampled chains against answers known independently: a direct
 * sum, the closed-form time of an AR(1) series, figures read from a reference file and known
 * normal quantiles. The synthetic chains use fixed seeds, so repeated runs see the same draws and
 * the statistical tolerances hold or fail consistently. Chain data are laid out by step, then
 * walker, then parameter, and the code that builds chains by hand relies on that order. Other
 * tests fill a StageDiagnostics directly, without sampling, and check the CSV text and the
 * warnings made from it.
 */
#include "fitting/convergence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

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
  // Lag k sums only n - k products and is not rescaled for the missing ones, so long lags shrink
  // towards zero. A version that divided by n - k would be a different function and would not
  // match at 1e-12.
  for (std::size_t lag = 0; lag < n; ++lag)
    for (std::size_t i = 0; i + lag < n; ++i) acf[lag] += (x[i] - mean) * (x[i + lag] - mean);
  // Copied before the loop, because its first pass turns acf[0] into 1 and the later lags would
  // then be divided by 1.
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
    // Starts from the stationary distribution, whose variance is 1 / (1 - phi^2): for phi 0.9 a
    // standard deviation of about 2.29. The series therefore needs no burn-in, but phi must lie
    // strictly between -1 and 1.
    double x = normal(rng) / std::sqrt(1 - phi * phi);
    for (std::size_t s = 0; s < steps; ++s) {
      x = phi * x + normal(rng);
      // One walker's whole series is drawn before the next, while the storage runs step by step,
      // hence the stride of `walkers`.
      c.data[s * walkers + w] = x;
    }
  }
  return c;
}

TEST(Autocorrelation, TheFftFormAgreesWithTheDefinitionForAnyLength) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> normal(0.0, 1.0);
  // Powers of two (1, 2, 64) and lengths between them, 257 lying just past one, so that any
  // padding of the transform is exercised.
  for (const std::size_t n : {1u, 2u, 5u, 64u, 100u, 257u}) {
    std::vector<double> x(n);
    double level = 0.0;
    for (double& v : x) v = level += normal(rng);  // a random walk: strongly correlated
    // With n 1 the value equals its mean, and the direct form would give 0 / 0. The skip comes
    // after the draw, so removing this length would change the series of the later ones.
    if (n == 1) continue;                          // one value has no defined function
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
  // From the formula above: 1.5 / 0.5 = 3 and 1.9 / 0.1 = 19. The tolerance is a tenth of each,
  // and even the slowest series runs for more than 1000 of its times.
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
  // Index i is step * 8 + walker in each single chain, so pushing one value from each in turn
  // gives the combined order (step * 8 + walker) * 3 + parameter.
  for (std::size_t i = 0; i < 3000 * 8; ++i)
    for (const Chain& one : alone) chain.data.push_back(one.data[i]);
  const std::vector<double> tau = integrated_time(chain);
  ASSERT_EQ(tau.size(), alone.size());
  // Exact equality on purpose: a tolerance would hide a result that depends on how the work was
  // shared out.
  for (std::size_t k = 0; k < alone.size(); ++k) EXPECT_EQ(tau[k], integrated_time(alone[k])[0]) << "parameter " << k;
}

TEST(IntegratedTime, ASeriesThatNeverChangesHasNoTime) {
  // Even entries are parameter 0, constant at 1. Odd entries are parameter 1: walker 0 goes 5,
  // 5.5, 5, 5 and walker 1 goes 6, 7, 6.5, 6.
  const Chain chain{4, 2, 2, {1.0, 5.0, 1.0, 6.0, 1.0, 5.5, 1.0, 7.0, 1.0, 5.0, 1.0, 6.5, 1.0, 5.0, 1.0, 6.0}};
  const std::vector<double> tau = integrated_time(chain);
  EXPECT_TRUE(std::isnan(tau[0]));
  // The undefined time of one parameter must not spread to its neighbour.
  EXPECT_TRUE(std::isfinite(tau[1]));
}

TEST(ConvergenceFile, OneRowPerStageAndParameterWithEmptyFieldsForAnUndefinedTime) {
  testing::TempDir dir;
  // The derived columns follow from these: 1000 steps / tau 10 = 100 times, and 1000 steps * 20
  // walkers / tau 10 = 2000 effective samples; for tau 40 they are 25 and 500.
  StageDiagnostics one{"1", 500, 1000, 20, 0.25, {10.0, 40.0}, {1.002, 1.25}, {1500.5, 80.0}, {900.0, 60.0}, 0, 0};
  // Two ways of being undefined: a NaN entry, and an empty list for both sample sizes. A NaN tau
  // also empties the two columns derived from it, while the second parameter still gets 300 / 4 =
  // 75 and 300 * 20 / 4 = 1500.
  StageDiagnostics two{"2", 0, 300, 20, 0.5, {std::nan(""), 4.0}, {std::nan(""), 1.0}, {}, {}, 0, 0};
  const std::vector<StageDiagnostics> stages{one, two};
  const std::vector<std::string> labels{"q", "SDSS_g_l3"};
  write_convergence(dir / "convergence.csv", stages, labels);
  EXPECT_EQ(testing::read_file(dir / "convergence.csv"),
            "stage,parameter,burn_in,steps,acceptance_fraction,tau,steps_per_tau,effective_samples,rhat,ess_bulk,"
            "ess_tail\n"
            "1,q,500,1000,0.25,10,100,2000,1.002,1500.5,900\n"
            "1,SDSS_g_l3,500,1000,0.25,40,25,500,1.25,80,60\n"
            "2,q,0,300,0.5,,,,,,\n"
            "2,SDSS_g_l3,0,300,0.5,4,75,1500,1,,\n");
}

// The reference chain and its figures, written by tests/data/make_rank_diagnostics_reference.py
// (the rank-normalised diagnostics written out with numpy).
struct RankReference {
  Chain chain;
  std::map<std::string, std::vector<double>> figures;  // "rhat", "ess_bulk", "ess_tail": per parameter
};

// Chain rows are collected first, since their shape is known only after the last one; figure rows
// go straight into the map. A file that cannot be opened gives an empty chain, which the assertion
// on the number of steps catches.
RankReference read_rank_reference() {
  std::ifstream in(std::string(CBFIT_TEST_DATA_DIR) + "/rank_diagnostics_reference.csv");
  std::string line;
  std::getline(in, line);  // header
  RankReference ref;
  std::vector<std::array<double, 4>> rows;  // step, walker, parameter, value
  while (std::getline(in, line)) {
    std::stringstream fields(line);
    std::string kind, step, walker, parameter, value;
    std::getline(fields, kind, ',');
    std::getline(fields, step, ',');
    std::getline(fields, walker, ',');
    std::getline(fields, parameter, ',');
    std::getline(fields, value, ',');
    if (kind == "chain") {
      rows.push_back({std::stod(step), std::stod(walker), std::stod(parameter), std::stod(value)});
    } else {
      auto& v = ref.figures[kind];
      // The rows of one figure must come in ascending order of parameter, because resizing for a
      // lower one would cut off the higher entries.
      v.resize(std::stoul(parameter) + 1);
      v[std::stoul(parameter)] = std::stod(value);
    }
  }
  std::size_t steps = 0, walkers = 0, dim = 0;
  for (const auto& r : rows) {
    // Indices count from 0, so each size is the highest index plus one.
    steps = std::max(steps, static_cast<std::size_t>(r[0]) + 1);
    walkers = std::max(walkers, static_cast<std::size_t>(r[1]) + 1);
    dim = std::max(dim, static_cast<std::size_t>(r[2]) + 1);
  }
  ref.chain = Chain{steps, walkers, dim, std::vector<double>(steps * walkers * dim)};
  // Each value is placed by its own indices, so the order of the chain rows in the file does not
  // matter.
  for (const auto& r : rows)
    ref.chain.data[(static_cast<std::size_t>(r[0]) * walkers + static_cast<std::size_t>(r[1])) * dim +
                   static_cast<std::size_t>(r[2])] = r[3];
  return ref;
}

// A mixing series, one with a stuck walker, one with many ties and a drifting heavy-tailed one:
// every figure as the reference computes it.
TEST(RankDiagnostics, AgreeWithTheReferenceOnAFixedChain) {
  const RankReference ref = read_rank_reference();
  // An odd number of steps, so the chain cannot be split into two equal halves without leaving a
  // step over.
  ASSERT_EQ(ref.chain.steps, 101u);
  ASSERT_EQ(ref.chain.dim, 4u);
  const RankDiagnostics got = rank_diagnostics(ref.chain);
  // Ties the names used in the file to the computed vectors. A name missing here makes at() throw,
  // so an unknown figure fails the test and is not passed over. The pointers refer into `got`.
  const std::map<std::string, const std::vector<double>*> computed{
      {"rhat", &got.rhat}, {"ess_bulk", &got.ess_bulk}, {"ess_tail", &got.ess_tail}};
  for (const auto& [name, want] : ref.figures) {
    ASSERT_EQ(computed.at(name)->size(), want.size()) << name;
    for (std::size_t k = 0; k < want.size(); ++k)
      EXPECT_NEAR((*computed.at(name))[k], want[k], 1e-9 * want[k]) << name << " of parameter " << k;
  }
  EXPECT_GT(got.rhat[1], 1.1);  // the stuck walker shows
}

TEST(RankDiagnostics, IndependentDrawsMixAndAConstantOrShortChainHasNoFigures) {
  const Chain white = ar1_chain(0.0, 2000, 8, 5);
  const RankDiagnostics mixed = rank_diagnostics(white);
  EXPECT_LT(mixed.rhat[0], 1.005);
  // Independent draws count in full: 2000 steps * 8 walkers = 16000, within 10 percent here and 15
  // percent for the tails.
  EXPECT_NEAR(mixed.ess_bulk[0], 16000.0, 1600.0);
  EXPECT_NEAR(mixed.ess_tail[0], 16000.0, 2400.0);
  const Chain slow = ar1_chain(0.9, 2000, 8, 6);  // tau 19: about 16000 / 19 draws
  EXPECT_NEAR(rank_diagnostics(slow).ess_bulk[0], 16000.0 / 19.0, 200.0);

  // Each chain isolates one cause: this one has six steps but no spread, the next has spread but
  // only three steps.
  const Chain constant{6, 2, 1, std::vector<double>(12, 3.0)};
  const Chain short_chain{3, 2, 1, {1.0, 2.0, 3.0, 4.0, 5.0, 7.0}};
  for (const Chain& c : {constant, short_chain}) {
    const RankDiagnostics none = rank_diagnostics(c);
    EXPECT_TRUE(std::isnan(none.rhat[0]) && std::isnan(none.ess_bulk[0]) && std::isnan(none.ess_tail[0]));
  }
}

// A long chain's parameters are shared between threads: each parameter's figures stay its own.
TEST(RankDiagnostics, EachParameterOfALongChainHasItsFiguresAlone) {
  const std::vector<Chain> alone{ar1_chain(0.2, 2000, 8, 1), ar1_chain(0.6, 2000, 8, 2), ar1_chain(0.9, 2000, 8, 3)};
  Chain chain{2000, 8, alone.size(), {}};
  for (std::size_t i = 0; i < 2000 * 8; ++i)
    for (const Chain& one : alone) chain.data.push_back(one.data[i]);
  const RankDiagnostics together = rank_diagnostics(chain);
  for (std::size_t k = 0; k < alone.size(); ++k) {
    const RankDiagnostics one = rank_diagnostics(alone[k]);
    EXPECT_EQ(together.rhat[k], one.rhat[0]) << k;
    EXPECT_EQ(together.ess_bulk[k], one.ess_bulk[0]) << k;
    EXPECT_EQ(together.ess_tail[k], one.ess_tail[0]) << k;
  }
}

TEST(NormalQuantile, InvertsKnownProbabilities) {
  struct Case {
    double p, z;
  };
  // 0.025 and 0.975 must mirror each other, 0.8413 is the probability below one standard
  // deviation, and 1e-10 reaches far into the tail.
  for (const Case c : {Case{0.5, 0.0}, Case{0.975, 1.959963984540054}, Case{0.025, -1.959963984540054},
                       Case{0.8413447460685429, 1.0}, Case{1e-10, -6.361340902404056}, Case{0.3, -0.5244005127080407}})
    EXPECT_NEAR(normal_quantile(c.p), c.z, 1e-12) << c.p;
  // Compared exactly, because the difference of two infinities is NaN and EXPECT_NEAR could not
  // pass.
  EXPECT_EQ(normal_quantile(0.0), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(normal_quantile(1.0), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(normal_quantile(1.5)));
}

TEST(ConvergenceWarning, OneLineWhenTooFewTimesRanOrTheAcceptanceIsOff) {
  const std::vector<std::string> labels{"q", "incl"};
  struct Case {
    double steps;
    double acceptance;
    std::vector<const char*> expected;  // empty: no warning
  };
  // Steps are divided by the larger tau, 50, which belongs to "incl". 2499 steps are 49.98 times:
  // printed as 50, yet still warned about, so the limit applies to the unrounded ratio. The last
  // case breaks both limits and must join them in one sentence.
  const std::vector<Case> cases = {
      {5000, 0.3, {}},   // 100 times of the slowest (tau 50)
      {2500, 0.15, {}},  // exactly 50 times, acceptance at its bound
      {2499, 0.7, {"stage 1 ran 50", "\"incl\"", "tau = 50"}},
      {5000, 0.1, {"acceptance fraction of 0.1"}},
      {5000, 0.75, {"acceptance fraction of 0.75"}},
      {1000, 0.05, {"ran 20 autocorrelation times", " and has a mean acceptance"}},
  };
  for (const Case& c : cases) {
    const StageDiagnostics stage{
        "1", 500, static_cast<std::size_t>(c.steps), 10, c.acceptance, {12.0, 50.0}, {}, {}, {}, 0, 0};
    const auto warning = convergence_warning(stage, labels);
    if (c.expected.empty()) {
      // The streamed message is evaluated only when the check fails, so an empty optional is not
      // dereferenced.
      EXPECT_FALSE(warning.has_value()) << *warning;
      continue;
    }
    ASSERT_TRUE(warning.has_value()) << c.steps;
    EXPECT_EQ(warning->find('\n'), std::string::npos);
    EXPECT_THAT(*warning, HasSubstr("warning: sampling stage 1 "));
    for (const char* part : c.expected) EXPECT_THAT(*warning, HasSubstr(part)) << *warning;
  }
}

// Full mode's warning: the worst R-hat and the smallest bulk or tail sample size, each named.
TEST(RankConvergenceWarning, NamesTheWorstParameterOfEachFigure) {
  const std::vector<std::string> labels{"q", "incl", "f"};
  struct Case {
    std::vector<double> rhat, bulk, tail;
    std::vector<const char*> expected;  // empty: no warning
  };
  // The limits sit on opposite sides: an R-hat of exactly 1.01 warns, a sample size of exactly 400
  // does not. 399.6 is printed as 399, since rounding up would show a value that seems to meet the
  // limit. In the last case the NaN is passed over when the worst R-hat is sought, and the bulk
  // size 52.2 is chosen over the tail's 399.6.
  const std::vector<Case> cases = {
      {{1.001, 1.009, 1.0}, {400, 2000, 900}, {401, 500, 600}, {}},
      {{1.001, 1.01, 1.0},
       {400, 2000, 900},
       {401, 500, 600},
       {"stage 2 has a split R-hat of 1.01 for \"incl\" (below 1.01 is needed); its intervals"}},
      {{1.001, 1.002, 1.0},
       {500, 2000, 900},
       {401, 399.6, 600},
       {"stage 2 has a tail effective sample size of 399 for \"incl\" (at least 400 are needed); its"}},
      {{1.3, 1.002, std::nan("")},
       {500, 2000, 52.2},
       {401, 399.6, 600},
       {"stage 2 has a split R-hat of 1.3 for \"q\" (below 1.01 is needed) and has a bulk effective sample size of 52 "
        "for \"f\""}},
  };
  for (const Case& c : cases) {
    // 400 steps at tau 10 are only 40 times, and the acceptance is 0.05; the first case still
    // expects silence, so this warning must not depend on either.
    StageDiagnostics stage{"2", 100, 400, 20, 0.05, {10.0, 10.0, 10.0}, c.rhat, c.bulk, c.tail, 0, 0};
    const auto warning = rank_convergence_warning(stage, labels);
    if (c.expected.empty()) {
      EXPECT_FALSE(warning.has_value()) << *warning;
      continue;
    }
    ASSERT_TRUE(warning.has_value());
    EXPECT_THAT(*warning, HasSubstr("warning: sampling stage 2 "));
    for (const char* part : c.expected) EXPECT_THAT(*warning, HasSubstr(part)) << *warning;
  }
}

TEST(StuckWalkerWarning, CountsTheStuckWalkersOfAStage) {
  StageDiagnostics stage{"2", 500, 1500, 26, 0.2, {10.0}, {}, {}, {}, 3, 0};
  EXPECT_FALSE(stuck_walker_warning(stage).has_value());  // moved during the burn-in: nothing stuck after
  // Only this count triggers the warning; the 3 set above stays in place and must not appear in
  // the text.
  stage.stuck_walkers = 2;
  EXPECT_EQ(stuck_walker_warning(stage),
            "warning: sampling stage 2: 2 of 26 walkers stayed far below the others after the burn-in (their mean "
            "log-probability more than 20 below the median walker's); their samples distort the intervals (see "
            "chains.png)");
}

}  // namespace
}  // namespace cbfit
