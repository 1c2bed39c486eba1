#pragma once
// A smooth periodic model of a folded light curve: a Fourier series in the phase,
//   m(phase) = a0 + sum_{j=1..order} (a_j cos(2 pi j phase) + b_j sin(2 pi j phase)),
// fitted by weighted linear least squares (weights 1/err^2). The order is chosen by the Bayesian
// information criterion BIC = chi^2 + (2 order + 1) ln n, the lowest BIC winning (the lower order
// on ties).
//
// Phases are in cycles and may lie anywhere (the model has period 1); values and errors are in
// whatever flux units the caller uses. Value types, no shared state: safe from any thread.
// Errors: std::invalid_argument for mismatched lengths, a non-positive error, or fewer points than
// the model has coefficients (callers check their own minimum first and report it in their terms).
#include <cstddef>
#include <span>
#include <vector>

namespace cbfit::prepare {

class FourierSeries {
 public:
  FourierSeries() = default;
  // coefficients: a0, a1, b1, a2, b2, ... (odd length)
  explicit FourierSeries(std::vector<double> coefficients);

  [[nodiscard]] std::size_t order() const noexcept { return (coefficients_.size() - 1) / 2; }
  [[nodiscard]] std::size_t parameter_count() const noexcept { return coefficients_.size(); }
  [[nodiscard]] const std::vector<double>& coefficients() const noexcept { return coefficients_; }
  [[nodiscard]] double operator()(double phase) const noexcept;
  // The same series with every coefficient multiplied by `factor`.
  [[nodiscard]] FourierSeries scaled(double factor) const;
  // The same curve as a function of phase - shift (so its feature at `shift` moves to 0).
  [[nodiscard]] FourierSeries shifted(double shift) const;

  // Phase in [0, 1) of the series' global maximum / minimum, located on a grid of 4096 phases and
  // refined by golden-section search to about 1e-9 cycles.
  [[nodiscard]] double phase_of_maximum() const;
  [[nodiscard]] double phase_of_minimum() const;

 private:
  std::vector<double> coefficients_{0.0};
};

struct SeriesFit {
  FourierSeries series;
  double chi_square = 0.0;  // sum of ((value - model) / err)^2 over the fitted points
  double bic = 0.0;         // chi_square + parameter_count * ln(n)
};

// The weighted least-squares series of `order` through the points (QR decomposition of the
// weighted design matrix).
[[nodiscard]] SeriesFit fit_series(std::span<const double> phase, std::span<const double> value,
                                   std::span<const double> err, std::size_t order);

// The fit of lowest BIC over the orders min_order .. max_order that leave at least three points
// per coefficient (n >= 3 (2 order + 1)); at least min_order is tried. Solved by the normal
// equations of the highest order, built once (each lower order is its leading block), so it
// costs about one pass over the points; an order whose normal matrix is singular to 1e-11 ends
// the search (std::invalid_argument when that is min_order). min_order <= max_order.
[[nodiscard]] SeriesFit fit_series_by_bic(std::span<const double> phase, std::span<const double> value,
                                          std::span<const double> err, std::size_t max_order,
                                          std::size_t min_order = 1);

// The covariance of the coefficients of a series of `order` fitted with these phases and errors,
// (A^T W A)^-1, row-major, (2 order + 1)^2 numbers. std::invalid_argument when it is singular.
[[nodiscard]] std::vector<double> coefficient_covariance(std::span<const double> phase, std::span<const double> err,
                                                         std::size_t order);

// The basis of a series of `order` at `phase`: 1, cos 2 pi phase, sin 2 pi phase, cos 4 pi phase...
[[nodiscard]] std::vector<double> series_basis(double phase, std::size_t order);

}  // namespace cbfit::prepare
