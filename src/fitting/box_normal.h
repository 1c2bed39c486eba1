#pragma once
// A multivariate normal N(mean, A^-1) restricted to a box of ranges: the log of its mass inside
// the box, and exact draws from it. The third lights of a fit whose bands share one model error
// have such a conditional (their log-likelihood is a quadratic in all of them at once).
//
// The mass: a coordinate whose outside mass is below 1e-10 (relative to the mass kept) is left
// out; one coordinate left is closed form; two are one integral over the first one's value, taken
// by adaptive Gauss-Legendre to a relative 1e-13 where its log-concave integrand lies within 60 of
// its peak (so a mass far in a tail is found); three or more are Genz's separation of variables
// (variables ordered by their expected masses, the most confined first) on a fixed Korobov lattice
// of 251 points, periodised by t - sin(2 pi t) / (2 pi), so the value is a deterministic function
// of the mean, the precision and the box (against a product rule or a one-dimensional reference,
// up to 5 sd into the tails: within 1.1e-7 at 3 and 4 coordinates, 5.5e-6 at 5; the order, and so
// the value, may change by that much where two coordinates' expected masses cross; far beyond the
// box the lattice may miss mass and is held below the least coordinate's own
// mass). Everything in logs, so masses far below the smallest double stay finite.
//
// Threads: the functions keep no state; a BoxNormal may be read by any number of threads.
// Errors: none thrown; make_box_normal reports a precision that is not positive definite.
#include <cstddef>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "parameters/parameters.h"

namespace cbfit {

struct BoxNormal {
  std::size_t dim = 0;
  std::vector<double> mean;        // dim values
  std::vector<double> precision;   // A, dim x dim, row-major
  std::vector<double> covariance;  // A^-1, dim x dim, row-major
  double log_det_precision = 0.0;  // ln det A
};

// N(A^-1 h, A^-1) from the precision A (dim x dim, row-major, symmetric) and the linear term h;
// nothing when A is not positive definite.
[[nodiscard]] std::optional<BoxNormal> make_box_normal(std::span<const double> precision,
                                                       std::span<const double> linear);

// ln P(box.low <= X <= box.high in every coordinate), X ~ normal; each range low < high.
[[nodiscard]] double log_box_mass(const BoxNormal& normal, std::span<const Range> box);

// How a draw was made.
enum class BoxDrawKind {
  single,    // one coordinate: the exact truncated normal
  accepted,  // the separation-of-variables proposal, accepted by rejection: exact
  gibbs,     // kBoxRejectionTries proposals refused: coordinate Gibbs sweeps from the last one
};
inline constexpr std::size_t kBoxRejectionTries = 64;
inline constexpr std::size_t kBoxGibbsSweeps = 20;

// A draw from the normal restricted to the box, into `out` (dim values, each inside its range),
// from `rng` in a fixed order of draws.
BoxDrawKind draw_in_box(const BoxNormal& normal, std::span<const Range> box, std::mt19937_64& rng,
                        std::span<double> out);

}  // namespace cbfit
