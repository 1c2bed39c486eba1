/*
 * Fits one cubic spline per model curve and compares all the curves with the observed points in
 * one pass. Values are stored knot by knot with the curves side by side, so the inner loops can
 * run in vector lanes. A fit transposes the input rows, solves for the second derivatives and
 * turns them into cubic coefficients; the evaluation methods read that stored state, so a fit must
 * come first and holds until the next.
 */
#include "likelihood/spline_batch.h"

#include <array>
#include <stdexcept>
#include <string>

#include "likelihood/vector_clones.h"

namespace cbfit {
namespace {

constexpr std::size_t n = kModelGridSize;
constexpr double kStep = 1.0 / static_cast<double>(n - 1);

// The row-independent parts of GridSpline's tridiagonal solve, computed as it computes them, with
// the reciprocals the batch multiplies by instead of dividing (the batch's values therefore agree
// with GridSpline's to a few units in the last place, not bit for bit).
struct SolveConstants {
  std::array<double, n> c{};          // modified super-diagonal
  std::array<double, n> inv_denom{};  // 1 / (4 - c[i-1])
  std::array<double, n> h{};          // grid_phase(i + 1) - grid_phase(i)
  std::array<double, n> inv_h{};      // 1 / h
  std::array<double, n> inv_6h{};     // 1 / (6 h)
};

const SolveConstants& solve_constants() {
  static const SolveConstants k = [] {
    SolveConstants s;
    // Not-a-knot means m0 = 2 m1 - m2, which turns the first equation's m0 + 4 m1 + m2 into 6 m1.
    // Knot 1 is thus solved on its own and passes no super-diagonal on; the next entries are 1/4,
    // then 1/3.75.
    s.c[1] = 0.0;
    for (std::size_t i = 2; i + 2 < n; ++i) {
      const double denom = 4.0 - s.c[i - 1];
      s.c[i] = 1.0 / denom;
      s.inv_denom[i] = 1.0 / denom;
    }
    for (std::size_t i = 0; i + 1 < n; ++i) {
      s.h[i] = grid_phase(i + 1) - grid_phase(i);
      s.inv_h[i] = 1.0 / s.h[i];
      s.inv_6h[i] = 1.0 / (6.0 * s.h[i]);
    }
    return s;
  }();
  return k;
}

}  // namespace

GridSplineBatch::GridSplineBatch(std::size_t max_curves)
    : stride_(max_curves),
      y_(n * max_curves),
      m_(n * max_curves),
      d_scratch_(n * max_curves),
      b_((n - 1) * max_curves),
      c_((n - 1) * max_curves),
      d_((n - 1) * max_curves) {
  (void)solve_constants();
}

// See GridSpline::solve for the equations; the loops over curves are innermost.
CBFIT_VECTOR_CLONES void GridSplineBatch::fit(std::span<const float> grid_values, std::size_t curves) {
  // Checked before curves_ changes, so a refused call leaves the previous batch usable.
  if (curves > stride_)
    throw std::invalid_argument("GridSplineBatch: " + std::to_string(curves) + " curves for room of " +
                                std::to_string(stride_));
  curves_ = curves;
  // Rows stay max_curves apart even for a smaller batch: with room for 8, knot 2 of curve 3 is at
  // 2 * 8 + 3 = 19.
  const std::size_t R = stride_;
  const SolveConstants& k = solve_constants();
  constexpr double scale = 6.0 / (kStep * kStep);
  constexpr double scale_sixth = scale / 6.0;
  double* y = y_.data();
  double* m = m_.data();
  double* d = d_scratch_.data();
  for (std::size_t r = 0; r < curves; ++r)
    for (std::size_t i = 0; i < n; ++i) y[i * R + r] = grid_values[r * n + i];
  // For y = 0, 1, 4, 9, ... each second difference is 2. In units of 1/h^2, d1 is 2, d2 is (12 -
  // 2) / 4 = 2.5, and with m3 = 2 the backward sweep gives m2 = 2.5 - 0.25 * 2 = 2, the parabola's
  // second derivative.
  for (std::size_t r = 0; r < curves; ++r) d[R + r] = scale_sixth * (y[2 * R + r] - 2.0 * y[R + r] + y[r]);
  for (std::size_t i = 2; i + 2 < n; ++i) {
    const double inv_denom = k.inv_denom[i];
    for (std::size_t r = 0; r < curves; ++r) {
      const double rhs = scale * (y[(i + 1) * R + r] - 2.0 * y[i * R + r] + y[(i - 1) * R + r]);
      d[i * R + r] = (rhs - d[(i - 1) * R + r]) * inv_denom;
    }
  }
  // The last interior knot decouples in the same way and must be known before the backward sweep
  // starts from it.
  for (std::size_t r = 0; r < curves; ++r)
    m[(n - 2) * R + r] = scale_sixth * (y[(n - 1) * R + r] - 2.0 * y[(n - 2) * R + r] + y[(n - 3) * R + r]);
  for (std::size_t i = n - 3; i >= 1; --i) {
    const double c = k.c[i];
    for (std::size_t r = 0; r < curves; ++r) m[i * R + r] = d[i * R + r] - c * m[(i + 1) * R + r];
  }
  // The end knots come last, extrapolated from solved neighbours so that the first two pieces, and
  // the last two, each share one cubic.
  for (std::size_t r = 0; r < curves; ++r) {
    m[r] = 2.0 * m[R + r] - m[2 * R + r];
    m[(n - 1) * R + r] = 2.0 * m[(n - 2) * R + r] - m[(n - 3) * R + r];
  }
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double h_sixth = k.h[i] / 6.0, inv_h = k.inv_h[i], inv_6h = k.inv_6h[i];
    for (std::size_t r = 0; r < curves; ++r) {
      const double mi = m[i * R + r], mj = m[(i + 1) * R + r];
      b_[i * R + r] = (y[(i + 1) * R + r] - y[i * R + r]) * inv_h - h_sixth * (2.0 * mi + mj);
      c_[i * R + r] = mi * 0.5;
      d_[i * R + r] = (mj - mi) * inv_6h;
    }
  }
}

CBFIT_VECTOR_CLONES void GridSplineBatch::chi_squares(const GridPhases& at, std::span<const double> observed,
                                                      std::span<const double> err, std::span<double> chi2) const {
  const std::size_t R = stride_;
  const std::size_t curves = curves_;
  // With no phases the sums stay 0; a NaN offset makes every curve's sum NaN.
  for (std::size_t r = 0; r < curves; ++r) chi2[r] = 0.0;
  for (std::size_t i = 0; i < at.size(); ++i) {
    const std::size_t p = at.piece(i) * R;
    const double u = at.offset(i), f = observed[i], inv_e = 1.0 / err[i];
    const double* y = y_.data() + p;
    const double* b = b_.data() + p;
    const double* c = c_.data() + p;
    const double* d = d_.data() + p;
    for (std::size_t r = 0; r < curves; ++r) {
      const double value = y[r] + u * (b[r] + u * (c[r] + u * d[r]));
      const double residual = (f - value) * inv_e;
      chi2[r] += residual * residual;
    }
  }
}

void GridSplineBatch::values(std::size_t curve, const GridPhases& at, std::span<double> out) const {
  // Reads a single column of the batch, so `curve` must lie below the last fit's count.
  const std::size_t R = stride_;
  for (std::size_t i = 0; i < at.size(); ++i) {
    const std::size_t p = at.piece(i) * R + curve;
    const double u = at.offset(i);
    out[i] = y_[p] + u * (b_[p] + u * (c_[p] + u * d_[p]));
  }
}

CBFIT_VECTOR_CLONES void GridSplineBatch::third_light_sums(const GridPhases& at, std::span<const double> observed,
                                                           std::span<const double> weight, std::span<double> r0_r0,
                                                           std::span<double> g_r0, std::span<double> g_g) const {
  const std::size_t R = stride_;
  const std::size_t curves = curves_;
  for (std::size_t r = 0; r < curves; ++r) r0_r0[r] = g_r0[r] = g_g[r] = 0.0;
  for (std::size_t i = 0; i < at.size(); ++i) {
    const std::size_t p = at.piece(i) * R;
    const double u = at.offset(i), f = observed[i], w = weight[i];
    const double* y = y_.data() + p;
    const double* b = b_.data() + p;
    const double* c = c_.data() + p;
    const double* d = d_.data() + p;
    for (std::size_t r = 0; r < curves; ++r) {
      const double value = y[r] + u * (b[r] + u * (c[r] + u * d[r]));
      const double r0 = f - value, g = 1.0 - value;
      r0_r0[r] += w * r0 * r0;
      g_r0[r] += w * g * r0;
      g_g[r] += w * g * g;
    }
  }
}

}  // namespace cbfit
