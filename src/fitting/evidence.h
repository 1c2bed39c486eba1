#pragma once
// A Gaussian estimate of a posterior's evidence from its samples, to weigh two fits of the same
// data against each other (such as the two phase conventions).
//
// For a posterior that is Gaussian with covariance Sigma in d dimensions, the unnormalised
// log-probability lp of its samples has mean ln Z - d/2 ln(2 pi) - 1/2 ln det Sigma - d/2, so
//   ln Z ~ mean(lp) + d/2 (1 + ln 2 pi) + 1/2 ln det Sigma,
// with Sigma the samples' covariance. The estimate is in the units of lp: fits whose lp share
// their constants (the same ranges and priors) compare directly. It takes the samples whose lp
// lies within chi2_d(0.99) / 2 of the best one (99 % of a Gaussian posterior's): walkers left
// behind in a poor mode would otherwise decide, by pulling the mean down and the covariance up
// (on the real-data benchmark the untrimmed form chose the wrong convention for 3 of 42 systems).
// Pure function; safe on any thread.
#include <cstddef>
#include <span>

namespace cbfit {

struct GaussianEvidence {
  double log_evidence = 0.0;   // -infinity without two finite samples
  double log_prob_best = 0.0;  // the highest finite lp
  double log_prob_mean = 0.0;  // of the samples used
  std::size_t kept = 0;        // the samples used
};

// `samples` holds lp.size() rows of `dim` values, row-major; rows with an lp that is not finite
// are left out, and so are those below the trim (unless fewer than dim + 2 would remain). A covariance that is singular
// counts with a floor of 1e-300 on its pivots.
[[nodiscard]] GaussianEvidence gaussian_evidence(std::span<const double> samples, std::span<const double> lp,
                                                 std::size_t dim);

// The posterior probabilities of two fits with log-evidences a and b: (p_a, p_b), p_a + p_b = 1.
[[nodiscard]] double probability_of_first(double log_evidence_a, double log_evidence_b) noexcept;

}  // namespace cbfit
