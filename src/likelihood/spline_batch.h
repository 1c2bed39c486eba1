#pragma once
// The cubic splines of many model curves at once (see spline.h), laid out curve-innermost so that
// fitting them and evaluating them at the observed phases run across the curves in vector lanes.
// Each lane performs GridSpline's operations in GridSpline's order, except that it multiplies by
// precomputed reciprocals where GridSpline divides (the grid's spacings, the solve's pivots, the
// observed errors): values and chi-squares agree with GridSpline's to a few units in the last
// place, and every lane of a batch computes exactly what a batch of one computes.
//
// Allocation-free after construction; one object per thread.
#include <cstddef>
#include <span>
#include <vector>

#include "likelihood/spline.h"

namespace cbfit {

class GridSplineBatch {
 public:
  explicit GridSplineBatch(std::size_t max_curves);

  [[nodiscard]] std::size_t max_curves() const noexcept { return stride_; }
  [[nodiscard]] std::size_t curves() const noexcept { return curves_; }

  // Fits one spline per curve: `curves` rows of 100 values on the model grid, row-major.
  void fit(std::span<const float> grid_values, std::size_t curves);

  // chi2[r] = sum over the phases of ((observed_i - spline_r(phase_i)) / err_i)^2, in phase order.
  void chi_squares(const GridPhases& at, std::span<const double> observed, std::span<const double> err,
                   std::span<double> chi2) const;
  // Curve r's spline at the phases.
  void values(std::size_t curve, const GridPhases& at, std::span<double> out) const;
  // With s_r the spline of curve r at the phases, r0 = observed - s_r and g = 1 - s_r, the sums
  // over the phases (in phase order) of weight r0^2, weight g r0 and weight g^2.
  void third_light_sums(const GridPhases& at, std::span<const double> observed, std::span<const double> weight,
                        std::span<double> r0_r0, std::span<double> g_r0, std::span<double> g_g) const;

 private:
  std::size_t stride_;
  std::size_t curves_ = 0;
  // [knot or piece][curve]
  std::vector<double> y_, m_, d_scratch_, b_, c_, d_;
};

}  // namespace cbfit
