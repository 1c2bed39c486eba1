// The Gaussian evidence estimate from samples, and the probabilities it gives two fits.
#include "fitting/evidence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace cbfit {
namespace {

// Samples of Z N(mu, diag(sd^2)) in three dimensions with their unnormalised lp; with
// `stragglers`, a share of walkers left far below in a poor mode elsewhere.
struct Posterior {
  std::vector<double> samples, lp;
  Posterior(double log_z, double straggler_share, std::uint64_t seed) {
    const double mu[3] = {0.3, 70.0, 1.0}, sd[3] = {0.01, 0.5, 0.002};
    double log_det = 0.0;
    for (const double s : sd) log_det += 2.0 * std::log(s);
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int i = 0; i < 40000; ++i) {
      const bool straggler = u(rng) < straggler_share;
      double chi2 = 0.0;
      for (int k = 0; k < 3; ++k) {
        const double z = normal(rng);
        chi2 += z * z;
        samples.push_back(mu[k] + sd[k] * z + (straggler ? 20.0 * sd[k] : 0.0));
      }
      lp.push_back(log_z - 0.5 * chi2 - 0.5 * (log_det + 3.0 * std::log(2.0 * std::numbers::pi)) -
                   (straggler ? 200.0 : 0.0));
    }
  }
};

TEST(GaussianEvidence, RecoversTheNormalisationAndIgnoresWalkersLeftInAPoorMode) {
  struct Case {
    double stragglers;
  };
  for (const Case c : {Case{0.0}, Case{0.1}}) {
    const Posterior p(123.4, c.stragglers, 9);
    const GaussianEvidence e = gaussian_evidence(p.samples, p.lp, 3);
    EXPECT_NEAR(e.log_evidence, 123.4, 0.1) << c.stragglers;
    EXPECT_GT(e.kept, 35000u * (1.0 - c.stragglers));
  }
  // Too few samples, or none finite: no estimate.
  const std::vector<double> one{0.3, 70.0, 1.0}, one_lp{5.0};
  EXPECT_EQ(gaussian_evidence(one, one_lp, 3).log_evidence, -INFINITY);
}

TEST(GaussianEvidence, TheProbabilitiesOfTwoFitsFollowTheirEvidenceRatio) {
  struct Case {
    double a, b, p;
  };
  for (const Case c :
       {Case{10.0, 10.0, 0.5}, Case{10.0, 10.0 - std::log(3.0), 0.75}, Case{0.0, 800.0, 0.0}, Case{800.0, 0.0, 1.0}}) {
    EXPECT_NEAR(probability_of_first(c.a, c.b), c.p, 1e-12) << c.a << " " << c.b;
    EXPECT_NEAR(probability_of_first(c.a, c.b) + probability_of_first(c.b, c.a), 1.0, 1e-12);
  }
}

}  // namespace
}  // namespace cbfit
