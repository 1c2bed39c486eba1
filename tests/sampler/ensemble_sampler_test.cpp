#include "sampler/ensemble_sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sampler/de_move.h"
#include "sampler/stretch_move.h"
#include "sampler/stuck_walkers.h"
#include "support/temp_dir.h"

namespace cbfit {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A correlated 3-D Gaussian: x = mean + L e with e standard normal, covariance L L^T.
struct Gaussian3 {
  std::array<double, 3> mean{1.0, -2.0, 0.5};
  std::array<std::array<double, 3>, 3> chol{{{1.0, 0.0, 0.0}, {0.8, 1.2, 0.0}, {0.3, -0.6, 0.5}}};

  [[nodiscard]] double log_prob(std::span<const double> x) const {
    std::array<double, 3> e{};
    for (std::size_t i = 0; i < 3; ++i) {
      double r = x[i] - mean[i];
      for (std::size_t j = 0; j < i; ++j) r -= chol[i][j] * e[j];
      e[i] = r / chol[i][i];
    }
    return -0.5 * (e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
  }
  [[nodiscard]] double cov(std::size_t i, std::size_t j) const {
    double c = 0.0;
    for (std::size_t k = 0; k < 3; ++k) c += chol[i][k] * chol[j][k];
    return c;
  }
};

std::vector<double> ball(std::size_t walkers, std::size_t dim, double centre, double width, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> out(walkers * dim);
  for (double& v : out) v = centre + width * normal(rng);
  return out;
}

// log(exp(a) + exp(b)), safe for large magnitudes: the density of a mixture of two modes.
double log_sum_exp(double a, double b) {
  const double top = std::max(a, b);
  return top + std::log(std::exp(a - top) + std::exp(b - top));
}

#ifdef CBFIT_SANITIZED_BUILD
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

// A chain length for this build: the sanitizers slow every step, so their builds run fewer.
constexpr std::size_t steps_for_build(std::size_t sanitized, std::size_t normal) {
  return kSanitizedBuild ? sanitized : normal;
}

// Steps of the two-mode balance tests and the burn-in they discard.
constexpr std::size_t kModeSteps = steps_for_build(2500, 6000);
constexpr std::size_t kModeBurn = 1000;

// The share of the samples after kModeBurn whose first coordinate lies below `boundary`, from
// kModeSteps steps of `moves` on `log_prob` started at `initial` (walkers x 2 values).
double share_below(const LogProbFn& log_prob, MoveMixture moves, const std::vector<double>& initial, std::uint64_t seed,
                   double boundary) {
  EnsembleSampler sampler(initial.size() / 2, 2, log_prob, nullptr);
  sampler.set_moves(moves);
  std::mt19937_64 rng(seed);
  sampler.run_mcmc(initial, kModeSteps, rng, false);
  const Chain chain = sampler.get_chain(kModeBurn);
  std::size_t below = 0;
  for (std::size_t i = 0; i < chain.steps * chain.walkers; ++i) below += chain.data[i * 2] < boundary ? 1 : 0;
  return static_cast<double>(below) / static_cast<double>(chain.steps * chain.walkers);
}

// Integrated autocorrelation time of parameter k, in steps: the walkers' normalised
// autocorrelation functions are averaged, and the sum 1 + 2 sum rho(t) is cut at the first
// window M with M >= 5 tau(M).
double autocorr_time(const Chain& chain, std::size_t k) {
  const std::size_t n = chain.steps;
  std::vector<double> rho_sum(n / 4, 0.0);
  for (std::size_t w = 0; w < chain.walkers; ++w) {
    std::vector<double> x(n);
    for (std::size_t s = 0; s < n; ++s) x[s] = chain.at(s, w, k);
    double mean = 0.0;
    for (const double v : x) mean += v;
    mean /= static_cast<double>(n);
    for (double& v : x) v -= mean;
    double c0 = 0.0;
    for (const double v : x) c0 += v * v;
    for (std::size_t lag = 0; lag < rho_sum.size(); ++lag) {
      double c = 0.0;
      for (std::size_t s = 0; s + lag < n; ++s) c += x[s] * x[s + lag];
      rho_sum[lag] += c / c0;
    }
  }
  double tau = 1.0;
  for (std::size_t lag = 1; lag < rho_sum.size(); ++lag) {
    tau += 2.0 * rho_sum[lag] / static_cast<double>(chain.walkers);
    if (static_cast<double>(lag) >= 5.0 * tau) return tau;
  }
  return kInf;  // chain too short to tell
}

TEST(EnsembleSampler, RecoversTheMeanAndCovarianceOfACorrelatedGaussian) {
  constexpr std::size_t kSteps = steps_for_build(1500, 4000);
  constexpr std::size_t kBurn = 300;
  constexpr std::size_t kWalkers = 32;
  const Gaussian3 target;
  EnsembleSampler sampler(
      kWalkers, 3, [&](std::span<const double> x, std::size_t) { return target.log_prob(x); }, nullptr);
  std::mt19937_64 rng(20240611);
  sampler.run_mcmc(ball(kWalkers, 3, 0.0, 0.1, 7), kSteps, rng, false);

  const Chain chain = sampler.get_chain(kBurn);
  ASSERT_EQ(chain.steps, kSteps - kBurn);
  double tau = 0.0;
  for (std::size_t k = 0; k < 3; ++k) tau = std::max(tau, autocorr_time(chain, k));
  ASSERT_LT(tau, static_cast<double>(chain.steps) / 30.0) << "chain too short for its tau";
  const double n_eff = static_cast<double>(chain.steps * chain.walkers) / tau;

  const std::size_t n = chain.steps * chain.walkers;
  std::array<double, 3> mean{};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < 3; ++k) mean[k] += chain.data[i * 3 + k];
  }
  for (double& m : mean) m /= static_cast<double>(n);
  std::array<std::array<double, 3>, 3> cov{};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t a = 0; a < 3; ++a) {
      for (std::size_t b = 0; b < 3; ++b) {
        cov[a][b] += (chain.data[i * 3 + a] - mean[a]) * (chain.data[i * 3 + b] - mean[b]);
      }
    }
  }
  // Five standard errors; for a Gaussian, var(sample cov_ab) = (S_aa S_bb + S_ab^2) / n_eff.
  for (std::size_t a = 0; a < 3; ++a) {
    EXPECT_NEAR(mean[a], target.mean[a], 5.0 * std::sqrt(target.cov(a, a) / n_eff)) << "mean " << a;
    for (std::size_t b = 0; b < 3; ++b) {
      const double se = std::sqrt((target.cov(a, a) * target.cov(b, b) + std::pow(target.cov(a, b), 2)) / n_eff);
      EXPECT_NEAR(cov[a][b] / static_cast<double>(n - 1), target.cov(a, b), 5.0 * se) << "cov " << a << "," << b;
    }
  }
  for (const double f : sampler.acceptance_fraction()) {
    EXPECT_GT(f, 0.2);
    EXPECT_LT(f, 0.9);
  }
}

// The log-probability is a known function of the position, so every recorded value can be
// checked against its own walker's position.
double marked_log_prob(std::span<const double> x) {
  double r = 0.0;
  for (std::size_t k = 0; k < x.size(); ++k)
    r -= 0.5 * (x[k] - 0.1 * static_cast<double>(k)) * (x[k] - 0.1 * static_cast<double>(k));
  return r;
}

struct PoolCase {
  std::size_t walkers;
  std::size_t threads;
  double de_share;  // 0: the stretch move alone
};

class SamplerWithPool : public ::testing::TestWithParam<PoolCase> {};

TEST_P(SamplerWithPool, GivesTheSameChainAsTheCallingThreadAlone) {
  const auto [walkers, threads, de_share] = GetParam();
  constexpr std::size_t kDim = 3;
  constexpr std::size_t kSteps = 60;
  const auto initial = ball(walkers, kDim, 0.0, 1.0, 3);

  EnsembleSampler serial(
      walkers, kDim, [](std::span<const double> x, std::size_t) { return marked_log_prob(x); }, nullptr);
  serial.set_moves(MoveMixture{de_share});
  std::mt19937_64 rng_a(99);
  serial.run_mcmc(initial, kSteps, rng_a, false);

  const testing::TempDir dir;
  ChainStore store = ChainStore::reset(dir / "pool.h5", walkers, kDim);
  ThreadPool pool(threads);
  std::atomic<bool> bad_worker{false};
  EnsembleSampler pooled(
      walkers, kDim,
      [&, threads = threads](std::span<const double> x, std::size_t worker) {
        if (worker >= threads) bad_worker = true;
        return marked_log_prob(x);
      },
      &store, &pool);
  pooled.set_moves(MoveMixture{de_share});
  std::mt19937_64 rng_b(99);
  pooled.run_mcmc(initial, kSteps, rng_b, false);
  EXPECT_FALSE(bad_worker);

  const Chain a = serial.get_chain();
  const Chain b = pooled.get_chain();
  ASSERT_EQ(b.steps, kSteps);
  EXPECT_EQ(a.data, b.data);
  EXPECT_EQ(serial.get_log_prob().data, pooled.get_log_prob().data);
  EXPECT_EQ(serial.acceptance_fraction(), pooled.acceptance_fraction());

  // Each stored log-probability belongs to its own walker's stored position.
  const LogProbs lnp = pooled.get_log_prob();
  for (std::size_t s = 0; s < b.steps; ++s) {
    for (std::size_t w = 0; w < walkers; ++w) {
      ASSERT_EQ(lnp.at(s, w), marked_log_prob({&b.data[(s * walkers + w) * kDim], kDim}))
          << "step " << s << " walker " << w;
    }
  }
  // The store holds what the sampler reports.
  EXPECT_EQ(read_chain(store.path()).data, b.data);
  EXPECT_EQ(read_log_prob(store.path()).data, lnp.data);

  // Discarding keeps the tail, in the same layout.
  const Chain tail = pooled.get_chain(kSteps - 2);
  ASSERT_EQ(tail.steps, 2u);
  EXPECT_TRUE(
      std::equal(tail.data.begin(), tail.data.end(), b.data.end() - static_cast<std::ptrdiff_t>(tail.data.size())));
  EXPECT_EQ(pooled.get_flat_chain(kSteps - 2), tail.data);
  EXPECT_EQ(pooled.get_log_prob(kSteps + 5).steps, 0u);
}

INSTANTIATE_TEST_SUITE_P(Pools, SamplerWithPool,
                         ::testing::Values(PoolCase{8, 1, 0.0}, PoolCase{16, 3, 0.0}, PoolCase{7, 2, 0.0},
                                           PoolCase{16, 3, kMixedMoves.differential_evolution}, PoolCase{7, 2, 1.0}),
                         [](const auto& test_case) {
                           return std::to_string(test_case.param.walkers) + "_walkers_" +
                                  std::to_string(test_case.param.threads) + "_threads_" +
                                  std::to_string(static_cast<int>(100 * test_case.param.de_share)) + "_percent_de";
                         });

// Walker 0 starts on the one point of minus infinity: its first proposal is finite and must be
// taken whatever the uniform draw.
TEST(EnsembleSampler, WalkerAtMinusInfinityTakesItsFirstFiniteProposal) {
  constexpr std::size_t kWalkers = 6;
  const auto log_prob = [](std::span<const double> x, std::size_t) { return x[0] == 5.0 ? -kInf : marked_log_prob(x); };
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    auto initial = ball(kWalkers, 2, 0.0, 1.0, seed);
    initial[0] = 5.0;
    EnsembleSampler sampler(kWalkers, 2, log_prob, nullptr);
    std::mt19937_64 rng(seed);
    sampler.run_mcmc(initial, 1, rng, false);
    EXPECT_NE(sampler.get_chain().at(0, 0, 0), 5.0) << "seed " << seed;
    EXPECT_TRUE(std::isfinite(sampler.get_log_prob().at(0, 0))) << "seed " << seed;
    EXPECT_EQ(sampler.acceptance_fraction()[0], 1.0);
  }
}

// Minus infinity never replaces minus infinity, and NaN counts as minus infinity: a walker far in
// the impossible region stays put, and nobody enters the NaN region.
TEST(EnsembleSampler, MinusInfinityAndNaNAreNeverEntered) {
  constexpr std::size_t kWalkers = 8;
  const auto log_prob = [](std::span<const double> x, std::size_t) {
    if (x[0] > 1000.0) return -kInf;
    if (x[1] > 1.5) return std::numeric_limits<double>::quiet_NaN();
    return marked_log_prob(x);
  };
  auto initial = ball(kWalkers, 2, 0.0, 0.3, 11);
  initial[0] = 1e6;  // every proposal of walker 0 lands beyond 1000
  EnsembleSampler sampler(kWalkers, 2, log_prob, nullptr);
  std::mt19937_64 rng(5);
  sampler.run_mcmc(initial, 200, rng, false);
  const Chain chain = sampler.get_chain();
  const LogProbs lnp = sampler.get_log_prob();
  for (std::size_t s = 0; s < chain.steps; ++s) {
    ASSERT_EQ(chain.at(s, 0, 0), 1e6);
    ASSERT_EQ(lnp.at(s, 0), -kInf);
    for (std::size_t w = 1; w < kWalkers; ++w) {
      ASSERT_LE(chain.at(s, w, 1), 1.5);
      ASSERT_TRUE(std::isfinite(lnp.at(s, w)));
    }
  }
  EXPECT_EQ(sampler.acceptance_fraction()[0], 0.0);
}

class SamplerFailure : public ::testing::TestWithParam<std::size_t /* threads, 0 = no pool */> {};

// An error in the log-probability ends the run in the caller; completed steps stay stored, those
// of the full blocks already appended and those after them.
TEST_P(SamplerFailure, ErrorReachesTheCallerAndCompletedStepsStay) {
  const std::size_t threads = GetParam();
  constexpr std::size_t kWalkers = 8;
  constexpr std::size_t kFailAfterSteps = ChainRecord::kStoreBlockSteps + 4;
  const testing::TempDir dir;
  const auto path = dir / "failing.h5";
  {
    ChainStore store = ChainStore::reset(path, kWalkers, 2);
    // Calls before the failure: the starting positions, then one per walker per step.
    const std::size_t fail_at = kWalkers + kFailAfterSteps * kWalkers + 3;
    std::atomic<std::size_t> calls{0};
    const LogProbFn log_prob = [&](std::span<const double> x, std::size_t) {
      if (calls.fetch_add(1) == fail_at) throw std::runtime_error("model run failed");
      return marked_log_prob(x);
    };
    std::mt19937_64 rng(1);
    if (threads == 0) {
      EnsembleSampler sampler(kWalkers, 2, log_prob, &store);
      EXPECT_THROW(sampler.run_mcmc(ball(kWalkers, 2, 0.0, 1.0, 2), 2 * kFailAfterSteps, rng, false),
                   std::runtime_error);
      EXPECT_EQ(sampler.iteration(), kFailAfterSteps);
    } else {
      ThreadPool pool(threads);
      EnsembleSampler sampler(kWalkers, 2, log_prob, &store, &pool);
      try {
        sampler.run_mcmc(ball(kWalkers, 2, 0.0, 1.0, 2), 2 * kFailAfterSteps, rng, false);
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "model run failed");
      }
      EXPECT_EQ(sampler.iteration(), kFailAfterSteps);
    }  // the pool shuts down here
    EXPECT_EQ(store.iteration(), kFailAfterSteps);
  }
  EXPECT_EQ(read_chain(path).steps, kFailAfterSteps);
}

INSTANTIATE_TEST_SUITE_P(Pools, SamplerFailure, ::testing::Values(0u, 1u, 3u), [](const auto& test_case) {
  return test_case.param == 0 ? std::string("no_pool") : std::to_string(test_case.param) + "_threads";
});

// A correlated 5-D Gaussian whose scales span four decades: x = mean + L e, covariance L L^T.
struct Gaussian5 {
  static constexpr std::size_t kDim = 5;
  std::array<double, kDim> mean{0.5, -3.0, 200.0, 0.01, 7.0};
  std::array<std::array<double, kDim>, kDim> chol{{{1.0, 0.0, 0.0, 0.0, 0.0},
                                                   {1.5, 0.4, 0.0, 0.0, 0.0},
                                                   {-40.0, 25.0, 30.0, 0.0, 0.0},
                                                   {0.004, -0.003, 0.002, 0.001, 0.0},
                                                   {2.0, 1.0, -0.5, 0.3, 0.2}}};

  [[nodiscard]] double log_prob(std::span<const double> x) const {
    std::array<double, kDim> e{};
    double r2 = 0.0;
    for (std::size_t i = 0; i < kDim; ++i) {
      double r = x[i] - mean[i];
      for (std::size_t j = 0; j < i; ++j) r -= chol[i][j] * e[j];
      e[i] = r / chol[i][i];
      r2 += e[i] * e[i];
    }
    return -0.5 * r2;
  }
  [[nodiscard]] double cov(std::size_t i, std::size_t j) const {
    double c = 0.0;
    for (std::size_t k = 0; k < kDim; ++k) c += chol[i][k] * chol[j][k];
    return c;
  }
};

// The differential-evolution move alone and full mode's mixture keep a strongly correlated,
// badly scaled Gaussian invariant: its mean and covariance come back within five standard errors.
class MixtureSamplesAGaussian : public ::testing::TestWithParam<double> {};

TEST_P(MixtureSamplesAGaussian, RecoversItsMeanAndCovariance) {
  constexpr std::size_t kSteps = steps_for_build(2000, 5000);
  constexpr std::size_t kBurn = 500;
  constexpr std::size_t kWalkers = 24;
  constexpr std::size_t kDim = Gaussian5::kDim;
  const Gaussian5 target;
  EnsembleSampler sampler(
      kWalkers, kDim, [&](std::span<const double> x, std::size_t) { return target.log_prob(x); }, nullptr);
  sampler.set_moves(MoveMixture{GetParam()});
  // Start in a small ball around the mean, far narrower than the target in every direction.
  std::vector<double> initial = ball(kWalkers, kDim, 0.0, 1e-4, 11);
  for (std::size_t w = 0; w < kWalkers; ++w)
    for (std::size_t k = 0; k < kDim; ++k) initial[w * kDim + k] += target.mean[k];
  std::mt19937_64 rng(31415);
  sampler.run_mcmc(initial, kSteps, rng, false);

  const Chain chain = sampler.get_chain(kBurn);
  double tau = 0.0;
  for (std::size_t k = 0; k < kDim; ++k) tau = std::max(tau, autocorr_time(chain, k));
  ASSERT_LT(tau, static_cast<double>(chain.steps) / 30.0) << "chain too short for its tau";
  const double n_eff = static_cast<double>(chain.steps * chain.walkers) / tau;

  const std::size_t n = chain.steps * chain.walkers;
  std::array<double, kDim> mean{};
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < kDim; ++k) mean[k] += chain.data[i * kDim + k];
  for (double& m : mean) m /= static_cast<double>(n);
  std::array<std::array<double, kDim>, kDim> cov{};
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t a = 0; a < kDim; ++a)
      for (std::size_t b = 0; b < kDim; ++b)
        cov[a][b] += (chain.data[i * kDim + a] - mean[a]) * (chain.data[i * kDim + b] - mean[b]);
  for (std::size_t a = 0; a < kDim; ++a) {
    EXPECT_NEAR(mean[a], target.mean[a], 5.0 * std::sqrt(target.cov(a, a) / n_eff)) << "mean " << a;
    for (std::size_t b = 0; b < kDim; ++b) {
      const double se = std::sqrt((target.cov(a, a) * target.cov(b, b) + std::pow(target.cov(a, b), 2)) / n_eff);
      EXPECT_NEAR(cov[a][b] / static_cast<double>(n - 1), target.cov(a, b), 5.0 * se) << "cov " << a << "," << b;
    }
  }
  for (const double f : sampler.acceptance_fraction()) {
    EXPECT_GT(f, 0.15);
    EXPECT_LT(f, 0.8);
  }
}

INSTANTIATE_TEST_SUITE_P(Shares, MixtureSamplesAGaussian, ::testing::Values(1.0, kMixedMoves.differential_evolution),
                         [](const auto& test_case) {
                           return std::to_string(static_cast<int>(100 * test_case.param)) + "_percent_de";
                         });

// Two separated modes of weights 0.7 and 0.3 (unit Gaussians at x = -5 and x = +5, y shared),
// walkers started half in each: only jumps between the modes (the gamma = 1 steps) can move the
// walkers' share to the target's, and only detailed balance across the modes lands it on 0.7.
TEST(EnsembleSampler, DifferentialEvolutionBalancesSeparatedModes) {
  constexpr std::size_t kWalkers = 40;
  const LogProbFn log_prob = [](std::span<const double> x, std::size_t) {
    return log_sum_exp(std::log(0.7) - 0.5 * ((x[0] + 5.0) * (x[0] + 5.0) + x[1] * x[1]),
                       std::log(0.3) - 0.5 * ((x[0] - 5.0) * (x[0] - 5.0) + x[1] * x[1]));
  };
  std::vector<double> initial = ball(kWalkers, 2, 0.0, 0.5, 5);
  for (std::size_t w = 0; w < kWalkers; ++w) initial[w * 2] += w % 2 == 0 ? -5.0 : 5.0;

  for (const double share : {1.0, kMixedMoves.differential_evolution}) {
    EXPECT_NEAR(share_below(log_prob, MoveMixture{share}, initial, 2718, 0.0), 0.7, 0.04)
        << "share of differential evolution " << share;
  }
}

// Mirror-image modes of weights 0.7 (x = 40) and 0.3 (x = 140), narrow (sd 3) and 100 apart, with a
// second coordinate tied to the first, every walker started in the lighter one: the
// differential-evolution and stretch moves never leave it, while the mirror move about 90 (a tenth
// of the half-steps) brings the share of the heavier mode to 0.7 by detailed balance.
TEST(EnsembleSampler, TheMirrorMoveBalancesMirrorImageModes) {
  constexpr std::size_t kWalkers = 20;
  const LogProbFn log_prob = [](std::span<const double> x, std::size_t) {
    const auto mode = [&](double centre, double weight) {
      const double u = (x[0] - centre) / 3.0, v = x[1] - 0.1 * (x[0] - centre);
      return std::log(weight) - 0.5 * (u * u + v * v);
    };
    return log_sum_exp(mode(40.0, 0.7), mode(140.0, 0.3));
  };
  std::vector<double> initial = ball(kWalkers, 2, 0.0, 0.5, 9);
  for (std::size_t w = 0; w < kWalkers; ++w) initial[w * 2] += 140.0;

  MoveMixture with_mirror = kMixedMoves;
  with_mirror.mirror = 0.1;
  with_mirror.mirror_axis = MirrorAxis{0, 90.0};
  EXPECT_NEAR(share_below(log_prob, with_mirror, initial, 1618, 90.0), 0.7, 0.04);
  EXPECT_EQ(share_below(log_prob, kMixedMoves, initial, 1618, 90.0), 0.0);
}

// The mirror move reflects its coordinate alone, about its centre, for every mover.
TEST(MirrorMove, ReflectsOneCoordinateAboutItsCentre) {
  const std::vector<double> positions{10.0, 1.0, 2.0, 170.0, 3.0, 4.0, 95.0, 5.0, 6.0};
  const std::vector<std::size_t> movers{2, 0};
  std::vector<double> proposals(6);
  propose_mirror(positions, 3, movers, MirrorAxis{0, 90.0}, proposals);
  EXPECT_EQ(proposals, (std::vector<double>{85.0, 5.0, 6.0, 170.0, 1.0, 2.0}));
  propose_mirror(positions, 3, movers, MirrorAxis{2, -1.0}, proposals);
  EXPECT_EQ(proposals, (std::vector<double>{95.0, 5.0, -8.0, 10.0, 1.0, -4.0}));
  EXPECT_THROW(propose_mirror(positions, 3, movers, MirrorAxis{3, 0.0}, proposals), std::invalid_argument);
}

// A half-step draws its move only when both moves have a share: a share of 0 is the stretch
// sampler draw for draw, and a mixture leaves a different chain.
TEST(EnsembleSampler, AStretchOnlyMixtureIsTheDefaultSamplerDrawForDraw) {
  const auto run = [](std::optional<double> share) {
    EnsembleSampler sampler(
        10, 3, [](std::span<const double> x, std::size_t) { return marked_log_prob(x); }, nullptr);
    if (share) sampler.set_moves(MoveMixture{*share});
    std::mt19937_64 rng(77);
    sampler.run_mcmc(ball(10, 3, 0.0, 1.0, 2), 40, rng, false);
    return std::pair{sampler.get_chain().data, rng()};
  };
  const auto plain = run(std::nullopt);
  EXPECT_EQ(run(0.0), plain);
  EXPECT_NE(run(kMixedMoves.differential_evolution).first, plain.first);
}

// Likewise a mirror share of 0 draws nothing: the mixture with an unused mirror axis is the
// mixture without one, draw for draw.
TEST(EnsembleSampler, AnUnusedMirrorAxisChangesNoDraw) {
  const auto run = [](MoveMixture moves) {
    EnsembleSampler sampler(
        10, 3, [](std::span<const double> x, std::size_t) { return marked_log_prob(x); }, nullptr);
    sampler.set_moves(moves);
    std::mt19937_64 rng(78);
    sampler.run_mcmc(ball(10, 3, 0.0, 1.0, 3), 40, rng, false);
    return std::pair{sampler.get_chain().data, rng()};
  };
  MoveMixture unused = kMixedMoves;
  unused.mirror_axis = MirrorAxis{1, 0.0};
  EXPECT_EQ(run(unused), run(kMixedMoves));
  unused.mirror = 0.1;
  EXPECT_NE(run(unused).first, run(kMixedMoves).first);
}

// The stretch sampler, the default of every run, pinned draw for draw: the last positions of a
// seeded chain and the generator's next draw are those of the sampler before the mixture of moves
// existed, so a run without the new settings keeps its chains bit for bit.
TEST(EnsembleSampler, TheStretchSamplerKeepsItsChainsBitForBit) {
  constexpr std::size_t kWalkers = 10, kDim = 3;
  std::vector<double> start(kWalkers * kDim);
  for (std::size_t i = 0; i < start.size(); ++i)
    start[i] = 0.5 * static_cast<double>(i % 7) - 1.0 + 0.01 * static_cast<double>(i);
  EnsembleSampler sampler(
      kWalkers, kDim,
      [](std::span<const double> x, std::size_t) {
        double r = 0.0;
        for (std::size_t k = 0; k < x.size(); ++k) {
          const double d = x[k] - 0.1 * static_cast<double>(k);
          r -= 0.5 * d * d * static_cast<double>(1 + k);
        }
        return r;
      },
      nullptr);
  std::mt19937_64 rng(77);
  sampler.run_mcmc(start, 300, rng, false);
  const std::vector<double> chain = sampler.get_flat_chain();
  const std::vector<double> last(chain.rbegin(), chain.rbegin() + 6);
  const std::vector<double> pinned{0.42677530280323228,   0.74844243665168964, -2.1126577417529528,
                                   0.0013385877841139149, -1.0060839707729734, -0.68248341569374626};
  EXPECT_EQ(last, pinned);
  EXPECT_EQ(rng(), 11388108050658395850ULL);
}

TEST(EnsembleSampler, ShowsProgressOnStandardErrorOnlyWhenAsked) {
  const LogProbFn flat = [](std::span<const double>, std::size_t) { return 0.0; };
  EnsembleSampler sampler(4, 2, flat, nullptr);
  std::mt19937_64 rng(1);
  ::testing::internal::CaptureStderr();
  sampler.run_mcmc(ball(4, 2, 0.0, 1.0, 1), 8, rng, true);
  sampler.run_mcmc(ball(4, 2, 0.0, 1.0, 1), 8, rng, false);
  const std::string shown = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(shown.find("100%|██████████| 8/8 ["), std::string::npos) << shown;
  EXPECT_EQ(shown.find("16/"), std::string::npos) << shown;
  EXPECT_EQ(sampler.iteration(), 16u);
}

TEST(EnsembleSampler, RejectsUnsuitableSetUps) {
  const LogProbFn flat = [](std::span<const double>, std::size_t) { return 0.0; };
  EXPECT_THROW(EnsembleSampler(5, 3, flat, nullptr), std::invalid_argument);
  EXPECT_THROW(EnsembleSampler(4, 0, flat, nullptr), std::invalid_argument);
  EXPECT_THROW(EnsembleSampler(6, 3, LogProbFn{}, nullptr), std::invalid_argument);

  const testing::TempDir dir;
  ChainStore store = ChainStore::reset(dir / "s.h5", 6, 2);
  EXPECT_THROW(EnsembleSampler(6, 3, flat, &store), std::invalid_argument);

  EnsembleSampler sampler(6, 3, flat, nullptr);
  std::mt19937_64 rng(1);
  EXPECT_THROW(sampler.run_mcmc(std::vector<double>(17, 0.0), 1, rng, false), std::invalid_argument);
  for (const double share : {-0.1, 1.5, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_THROW(sampler.set_moves(MoveMixture{share}), std::invalid_argument) << share;
  for (const double share : {-0.1, 1.5, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_THROW(sampler.set_moves(MoveMixture{0.5, share, MirrorAxis{0, 0.0}}), std::invalid_argument) << share;
  EXPECT_THROW(sampler.set_moves(MoveMixture{0.5, 0.1, MirrorAxis{3, 0.0}}), std::invalid_argument);
  EXPECT_NO_THROW(sampler.set_moves(MoveMixture{0.5, 0.0, MirrorAxis{3, 0.0}}));
  EXPECT_EQ(sampler.iteration(), 0u);
}

// An independence move: every mover proposes a fresh draw from N(0, spread^2), whatever its
// position; the proposal is not symmetric, and its log factor ln q(x) - ln q(y) makes it exact.
class IndependenceMove final : public Move {
 public:
  explicit IndependenceMove(double spread) : spread_(spread) {}
  void propose(std::span<const double> positions, std::size_t ndim, std::span<const std::size_t> movers,
               std::span<const std::size_t>, std::mt19937_64& rng, std::span<double> proposals,
               std::span<double> log_factor) const override {
    std::normal_distribution<double> normal(0.0, spread_);
    for (std::size_t i = 0; i < movers.size(); ++i) {
      double factor = 0.0;
      for (std::size_t k = 0; k < ndim; ++k) {
        const double x = positions[movers[i] * ndim + k];
        const double y = proposals[i * ndim + k] = normal(rng);
        factor += 0.5 * (y * y - x * x) / (spread_ * spread_);  // ln q(x) - ln q(y)
      }
      log_factor[i] = factor;
    }
  }

 private:
  double spread_;
};

// A move that counts how often the sampler takes it and proposes the walkers' own positions.
class CountingMove final : public Move {
 public:
  explicit CountingMove(std::size_t least_others = 0) : least_others_(least_others) {}
  void propose(std::span<const double> positions, std::size_t ndim, std::span<const std::size_t> movers,
               std::span<const std::size_t>, std::mt19937_64&, std::span<double> proposals,
               std::span<double> log_factor) const override {
    ++taken;
    for (std::size_t i = 0; i < movers.size(); ++i) {
      std::copy_n(&positions[movers[i] * ndim], ndim, &proposals[i * ndim]);
      log_factor[i] = 0.0;
    }
  }
  [[nodiscard]] bool usable_with(std::size_t others) const noexcept override { return others >= least_others_; }
  mutable std::size_t taken = 0;

 private:
  std::size_t least_others_;
};

// The acceptance rule takes each move's log factor: an asymmetric move added to the list by one
// entry samples a standard normal exactly, both alone and mixed with the stretch move.
TEST(MoveList, AnAsymmetricMoveSamplesItsTargetThroughItsLogFactor) {
  const LogProbFn normal = [](std::span<const double> x, std::size_t) { return -0.5 * (x[0] * x[0] + x[1] * x[1]); };
  const std::size_t steps = steps_for_build(1500, 4000);
  for (const double independence_weight : {1.0, 0.5}) {
    EnsembleSampler sampler(16, 2, normal, nullptr);
    if (independence_weight < 1.0)
      sampler.set_moves({{std::make_shared<IndependenceMove>(2.0), independence_weight},
                         {std::make_shared<StretchMove>(), 1.0 - independence_weight}});
    else
      sampler.set_moves({{std::make_shared<IndependenceMove>(2.0), independence_weight}});
    std::mt19937_64 rng(2025);
    sampler.run_mcmc(ball(16, 2, 0.0, 0.5, 9), steps, rng, false);
    const std::vector<double> flat = sampler.get_flat_chain(200);
    double sum = 0.0, squares = 0.0;
    for (const double v : flat) {
      sum += v;
      squares += v * v;
    }
    const double n = static_cast<double>(flat.size());
    EXPECT_NEAR(sum / n, 0.0, 0.03) << independence_weight;
    // Without the factor the walkers would spread as the product N(0,1) N(0,4) gives: 0.8.
    EXPECT_NEAR(squares / n, 1.0, 0.05) << independence_weight;
  }
}

// Each half-step takes one move, in proportion to the weights of the moves usable against its
// other half; with none usable, the stretch move.
TEST(MoveList, EachHalfStepTakesAMoveInProportionToItsWeight) {
  const LogProbFn flat = [](std::span<const double>, std::size_t) { return 0.0; };
  const auto light = std::make_shared<CountingMove>();
  const auto heavy = std::make_shared<CountingMove>();
  EnsembleSampler sampler(8, 2, flat, nullptr);
  sampler.set_moves({{light, 1.0}, {heavy, 3.0}});
  std::mt19937_64 rng(4);
  sampler.run_mcmc(ball(8, 2, 0.0, 1.0, 1), 2000, rng, false);
  EXPECT_EQ(light->taken + heavy->taken, 4000u);
  EXPECT_NEAR(static_cast<double>(heavy->taken) / 4000.0, 0.75, 0.025);

  // Four walkers: each other half holds two, so a move needing three is never taken.
  const auto needs_three = std::make_shared<CountingMove>(3);
  EnsembleSampler small(4, 2, flat, nullptr);
  small.set_moves({{needs_three, 5.0}});
  small.run_mcmc(ball(4, 2, 0.0, 1.0, 2), 50, rng, false);
  EXPECT_EQ(needs_three->taken, 0u);
  EXPECT_GT(small.acceptance_fraction()[0], 0.0);  // the stretch move moved them
}

TEST(MoveList, RejectsAnEmptyListAMissingMoveAndABadWeight) {
  const LogProbFn flat = [](std::span<const double>, std::size_t) { return 0.0; };
  EnsembleSampler sampler(6, 3, flat, nullptr);
  EXPECT_THROW(sampler.set_moves(MoveList{}), std::invalid_argument);
  EXPECT_THROW(sampler.set_moves(MoveList{{nullptr, 1.0}}), std::invalid_argument);
  for (const double weight : {0.0, -1.0, kInf, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_THROW(sampler.set_moves(MoveList{{std::make_shared<StretchMove>(), weight}}), std::invalid_argument)
        << weight;
}

TEST(StuckWalkers, AreThoseFarBelowTheMedianWalker) {
  struct Case {
    std::vector<double> means;
    std::vector<std::size_t> expected;
  };
  const std::vector<Case> cases = {
      {{0.0, -1.0, -19.9, 1.0}, {}},                        // median -0.5: -19.9 lies 19.4 below
      {{0.0, -1.0, -20.6, 1.0, 0.5}, {2}},                  // median 0
      {{-kInf, 4025.0, 4020.0, -15400.0, 4030.0}, {0, 3}},  // minus infinity is the lowest of all
      {{-kInf, -kInf, -kInf, 3.0}, {}},                     // a median of minus infinity: none
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(stuck_walkers(c.means), c.expected);

  // Over two windows: far below in both, and risen by less than a quarter of the gap left
  // (median 0.1: walker 1 rises 10 with 50.1 to go and stays, walker 2 rises 14.9 with 25.2 to go
  // and climbs on, walker 6 stays at -inf; walker 3 was not far below before).
  const std::vector<double> before{0.0, -60.0, -40.0, 0.0, -40.0, 1.0, -kInf, 0.5, 0.2, 0.1, 0.3, 0.4, 0.6};
  const std::vector<double> after{0.0, -50.0, -25.1, -30.0, -40.0, 1.0, -kInf, 0.5, 0.2, 0.1, 0.3, 0.4, 0.6};
  EXPECT_EQ(stuck_walkers(before, after), (std::vector<std::size_t>{1, 4, 6}));
}

// A standard normal in two dimensions, with a trap: a disc of radius 1 around (8, 8) at
// log-probability -25 behind a wall of minus infinity. A walker started in the trap can never
// leave it by a stretch move (every proposal towards the others lands in the wall, or in the
// trap again).
double trapped_normal(std::span<const double> x, std::size_t) {
  const double r2 = x[0] * x[0] + x[1] * x[1];
  if (r2 < 16.0) return -0.5 * r2;
  const double t2 = (x[0] - 8.0) * (x[0] - 8.0) + (x[1] - 8.0) * (x[1] - 8.0);
  return t2 < 1.0 ? -25.0 : -kInf;
}

TEST(StuckWalkers, AreMovedToOthersDuringTheBurnInAndCountedAfter) {
  std::vector<double> start = ball(16, 2, 0.0, 0.5, 3);
  start[6] = start[7] = 8.0;  // walker 3 in the trap
  const auto run = [&](std::size_t until) {
    EnsembleSampler sampler(16, 2, trapped_normal, nullptr);
    sampler.set_stuck_walker_rule(until);
    std::mt19937_64 rng(12);
    sampler.run_mcmc(start, 600, rng, false);
    return std::pair{sampler.walkers_moved(), count_stuck_walkers(sampler.get_log_prob(200))};
  };
  EXPECT_EQ(run(0), std::pair(std::size_t{0}, std::size_t{1}));  // left alone, it stays
  EXPECT_EQ(run(200), std::pair(std::size_t{1}, std::size_t{0}));

  // An ensemble without a stuck walker draws nothing more: the rule leaves its chain as it was.
  const auto healthy = [](std::size_t until) {
    EnsembleSampler sampler(16, 2, trapped_normal, nullptr);
    sampler.set_stuck_walker_rule(until);
    std::mt19937_64 rng(13);
    sampler.run_mcmc(ball(16, 2, 0.0, 0.5, 4), 300, rng, false);
    return std::pair{sampler.get_chain().data, rng()};
  };
  EXPECT_EQ(healthy(300), healthy(0));
}

// Two separated modes of weights 0.3 (around x = -8) and 0.7 (around x = 8) in the box
// [-12, 12]^2, every walker started in the lighter one. Alone the ensemble never leaves it; with a
// ladder of five levels (temperatures 1 to 16) its target level holds each mode in proportion.
TEST(ParallelTempering, VisitsSeparatedModesInProportionToTheirWeights) {
  const LogProbFn two_modes = [](std::span<const double> x, std::size_t) {
    if (std::abs(x[0]) > 12.0 || std::abs(x[1]) > 12.0) return -kInf;
    const double left = std::log(0.3) - 0.5 * ((x[0] + 8.0) * (x[0] + 8.0) + x[1] * x[1]);
    const double right = std::log(0.7) - 0.5 * ((x[0] - 8.0) * (x[0] - 8.0) + x[1] * x[1]);
    return log_sum_exp(left, right);
  };
  const std::vector<double> start = [] {
    std::vector<double> s = ball(16, 2, 0.0, 0.5, 8);
    for (std::size_t w = 0; w < 16; ++w) s[2 * w] -= 8.0;
    return s;
  }();
  const auto left_share = [&](std::size_t levels) {
    EnsembleSampler sampler(16, 2, two_modes, nullptr);
    sampler.set_temperature_ladder(geometric_ladder(levels, 2));
    std::mt19937_64 rng(4242);
    sampler.run_mcmc(start, kModeSteps, rng, false);
    const Chain chain = sampler.get_chain(kModeBurn);
    std::size_t left = 0;
    for (std::size_t i = 0; i < chain.steps * chain.walkers; ++i) left += chain.data[i * 2] < 0.0 ? 1 : 0;
    if (levels > 1) {
      for (const double share : sampler.swap_acceptance()) EXPECT_GT(share, 0.1);
    }
    return static_cast<double>(left) / static_cast<double>(chain.steps * chain.walkers);
  };
  EXPECT_EQ(left_share(1), 1.0);
  EXPECT_NEAR(left_share(5), 0.3, 0.05);
}

TEST(ParallelTempering, TheLadderIsGeometricAndALadderOfOneChangesNoDraw) {
  const std::vector<double> ladder = geometric_ladder(3, 8);
  ASSERT_EQ(ladder.size(), 3u);
  EXPECT_EQ(ladder[0], 1.0);
  EXPECT_DOUBLE_EQ(ladder[1], 1.0 / 1.5);
  EXPECT_DOUBLE_EQ(ladder[2], 1.0 / 2.25);

  const auto run = [](bool ladder_of_one) {
    EnsembleSampler sampler(
        10, 3, [](std::span<const double> x, std::size_t) { return marked_log_prob(x); }, nullptr);
    if (ladder_of_one) sampler.set_temperature_ladder({1.0});
    std::mt19937_64 rng(79);
    sampler.run_mcmc(ball(10, 3, 0.0, 1.0, 3), 40, rng, false);
    return std::pair{sampler.get_chain().data, rng()};
  };
  EXPECT_EQ(run(true), run(false));

  EnsembleSampler sampler(
      6, 3, [](std::span<const double>, std::size_t) { return 0.0; }, nullptr);
  for (const std::vector<double>& bad : std::vector<std::vector<double>>{{}, {0.5}, {1.0, 1.0}, {1.0, 0.5, 0.0}})
    EXPECT_THROW(sampler.set_temperature_ladder(bad), std::invalid_argument);
}

}  // namespace
}  // namespace cbfit

namespace cbfit {
namespace {

// A step completion makes what is recorded: here a third column and the log-probability plus 1
// from the sampler's two coordinates, drawing nothing, so the sampled chain stays the plain one.
TEST(EnsembleSampler, AStepCompletionIsWhatTheRecordAndTheStoreHold) {
  const LogProbFn gaussian = [](std::span<const double> x, std::size_t) { return -0.5 * (x[0] * x[0] + x[1] * x[1]); };
  constexpr std::size_t kWalkers = 6, kSteps = 40;
  std::vector<double> starts;
  for (std::size_t i = 0; i < kWalkers * 2; ++i) starts.push_back(0.1 * static_cast<double>(i) - 0.5);
  EnsembleSampler plain(kWalkers, 2, gaussian, nullptr);
  std::mt19937_64 rng(3);
  plain.run_mcmc(starts, kSteps, rng, false);

  const StepCompletion third_column{
      3, [](std::span<const double> positions, std::span<const double> log_probs, std::span<double> recorded,
            std::span<double> recorded_log_probs, std::mt19937_64&) {
        for (std::size_t w = 0; w < log_probs.size(); ++w) {
          recorded[3 * w] = positions[2 * w];
          recorded[3 * w + 1] = positions[2 * w + 1];
          recorded[3 * w + 2] = 2.0 * positions[2 * w];
          recorded_log_probs[w] = log_probs[w] + 1.0;
        }
      }};
  const testing::TempDir dir;
  ChainStore narrow = ChainStore::reset(dir / "narrow.h5", kWalkers, 2);
  EXPECT_THROW(EnsembleSampler(kWalkers, 2, BatchLogProbFn([](auto, auto, auto) {}), &narrow, third_column),
               std::invalid_argument);
  ChainStore store = ChainStore::reset(dir / "wide.h5", kWalkers, 3);
  EnsembleSampler completed(kWalkers, 2,
                            BatchLogProbFn([&](std::span<const double> positions, std::span<double> out, std::size_t) {
                              for (std::size_t i = 0; i < out.size(); ++i)
                                out[i] = gaussian(positions.subspan(2 * i, 2), 0);
                            }),
                            &store, third_column);
  std::mt19937_64 rng2(3);
  completed.run_mcmc(starts, kSteps, rng2, false);
  const Chain a = plain.get_chain(), b = completed.get_chain();
  ASSERT_EQ(b.dim, 3u);
  for (std::size_t s = 0; s < kSteps; ++s)
    for (std::size_t w = 0; w < kWalkers; ++w) {
      ASSERT_EQ(b.at(s, w, 0), a.at(s, w, 0));
      ASSERT_EQ(b.at(s, w, 1), a.at(s, w, 1));
      ASSERT_EQ(b.at(s, w, 2), 2.0 * a.at(s, w, 0));
      ASSERT_EQ(completed.get_log_prob().at(s, w), plain.get_log_prob().at(s, w) + 1.0);
    }
  EXPECT_EQ(read_chain(dir / "wide.h5").data, b.data);
  EXPECT_EQ(read_log_prob(dir / "wide.h5").data, completed.get_log_prob().data);
  EXPECT_EQ(completed.ndim(), 2u);
}

}  // namespace
}  // namespace cbfit
