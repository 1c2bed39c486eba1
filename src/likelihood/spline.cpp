#include "likelihood/spline.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace cbfit {
namespace {
constexpr double kStep = 1.0 / static_cast<double>(kModelGridSize - 1);
}

void GridSpline::fit(std::span<const double, kModelGridSize> y) noexcept {
  for (std::size_t i = 0; i < kModelGridSize; ++i) y_[i] = y[i];
  solve();
}

void GridSpline::fit(std::span<const float, kModelGridSize> y) noexcept {
  for (std::size_t i = 0; i < kModelGridSize; ++i) y_[i] = y[i];
  solve();
}

// Second derivatives M of the not-a-knot spline on the uniform grid. Interior equations
//   M[i-1] + 4 M[i] + M[i+1] = 6 (y[i+1] - 2 y[i] + y[i-1]) / h^2,  i = 1 .. n-2,
// and not-a-knot (third derivative continuous at the second and the last-but-one knot):
//   M[0] = 2 M[1] - M[2],  M[n-1] = 2 M[n-2] - M[n-3],
// which turn the first and the last interior equation into 6 M[1] = d[1] and 6 M[n-2] = d[n-2].
void GridSpline::solve() noexcept {
  constexpr std::size_t n = kModelGridSize;
  constexpr double scale = 6.0 / (kStep * kStep);
  std::array<double, n> c{};  // modified super-diagonal (Thomas algorithm)
  std::array<double, n> d{};
  // Row 1: 6 M1 + 0 M2 = d1.
  c[1] = 0.0;
  d[1] = scale * (y_[2] - 2.0 * y_[1] + y_[0]) / 6.0;
  for (std::size_t i = 2; i + 2 < n; ++i) {
    const double rhs = scale * (y_[i + 1] - 2.0 * y_[i] + y_[i - 1]);
    const double denom = 4.0 - c[i - 1];
    c[i] = 1.0 / denom;
    d[i] = (rhs - d[i - 1]) / denom;
  }
  // Row n-2: 0 M[n-3] + 6 M[n-2] = d[n-2].
  m_[n - 2] = scale * (y_[n - 1] - 2.0 * y_[n - 2] + y_[n - 3]) / 6.0;
  for (std::size_t i = n - 3; i >= 1; --i) m_[i] = d[i] - c[i] * m_[i + 1];
  m_[0] = 2.0 * m_[1] - m_[2];
  m_[n - 1] = 2.0 * m_[n - 2] - m_[n - 3];
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double h = grid_phase(i + 1) - grid_phase(i);
    b_[i] = (y_[i + 1] - y_[i]) / h - h * (2.0 * m_[i] + m_[i + 1]) / 6.0;
    c_[i] = m_[i] / 2.0;
    d_[i] = (m_[i + 1] - m_[i]) / (6.0 * h);
  }
}

namespace {

// The piece of the spline that serves phase t (the end pieces serve beyond [0, 1]) and t's offset
// in it; a NaN offset for a NaN phase.
void locate(double t, std::size_t& piece, double& offset) noexcept {
  constexpr std::size_t last = kModelGridSize - 2;  // index of the last piece
  std::size_t i = 0;
  if (t >= 1.0) {
    i = last;
  } else if (t > 0.0) {
    i = static_cast<std::size_t>(t * static_cast<double>(kModelGridSize - 1));
    if (i > last) i = last;
    // Settle rounding at a knot so that grid_phase(i) <= t < grid_phase(i + 1).
    if (t < grid_phase(i))
      --i;
    else if (i < last && t >= grid_phase(i + 1))
      ++i;
  } else if (!(t <= 0.0)) {
    piece = 0;
    offset = std::nan("");  // t is NaN
    return;
  }
  piece = i;
  offset = t - grid_phase(i);
}

}  // namespace

double GridSpline::operator()(double t) const noexcept {
  std::size_t piece = 0;
  double u = 0.0;
  locate(t, piece, u);
  if (std::isnan(u)) return u;
  return in_piece(piece, u);
}

GridPhases::GridPhases(std::span<const double> phases) {
  piece_.reserve(phases.size());
  offset_.reserve(phases.size());
  for (const double t : phases) {
    std::size_t piece = 0;
    double u = 0.0;
    locate(t, piece, u);
    piece_.push_back(static_cast<std::uint32_t>(piece));
    offset_.push_back(u);
  }
}

std::vector<double> resample_model_curve(std::span<const double> da_in, std::span<const double> t_in) {
  if (da_in.size() != kModelGridSize)
    throw std::invalid_argument("resample_model_curve: the model curve has " + std::to_string(da_in.size()) +
                                " values, the model grid " + std::to_string(kModelGridSize));
  GridSpline spline;
  spline.fit(da_in.first<kModelGridSize>());
  std::vector<double> out;
  out.reserve(t_in.size());
  for (double t : t_in) out.push_back(spline(t));
  return out;
}

}  // namespace cbfit
