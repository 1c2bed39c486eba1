#pragma once
// The cubic interpolating spline through a curve on the model grid: the 100 phases
// 0, 1/99, ..., 1 (the grid of numpy.linspace(0, 1, 100)). Piecewise cubic, twice continuously
// differentiable, through every point, with not-a-knot end conditions; outside [0, 1] the end
// pieces are extended. Fitting solves one tridiagonal system in O(n) and allocates nothing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "parameters/model_contract.h"
#include "parameters/model_grid.h"  // grid_phase

namespace cbfit {

class GridSpline {
 public:
  // Fits the spline through (grid_phase(i), y[i]).
  void fit(std::span<const double, kModelGridSize> y) noexcept;
  void fit(std::span<const float, kModelGridSize> y) noexcept;
  [[nodiscard]] double operator()(double t) const noexcept;
  // The value in piece `piece` at u = t - grid_phase(piece), as operator() computes it at t.
  [[nodiscard]] double in_piece(std::size_t piece, double u) const noexcept {
    return y_[piece] + u * (b_[piece] + u * (c_[piece] + u * d_[piece]));
  }

 private:
  void solve() noexcept;
  std::array<double, kModelGridSize> y_{};
  std::array<double, kModelGridSize> m_{};  // second derivatives at the knots
  // Piece i as y_i + u (b_i + u (c_i + u d_i)), u = t - phase_i.
  std::array<double, kModelGridSize - 1> b_{}, c_{}, d_{};
};

// Where fixed phases lie on the model grid: for each phase its piece and its offset in the piece,
// found once, so that a spline is evaluated there at the cost of one cubic per phase.
class GridPhases {
 public:
  GridPhases() = default;
  explicit GridPhases(std::span<const double> phases);
  [[nodiscard]] std::size_t size() const noexcept { return piece_.size(); }
  // The spline's value at phase i, exactly as spline(phases[i]).
  [[nodiscard]] double value(const GridSpline& spline, std::size_t i) const noexcept {
    return spline.in_piece(piece_[i], offset_[i]);
  }
  [[nodiscard]] std::size_t piece(std::size_t i) const noexcept { return piece_[i]; }
  [[nodiscard]] double offset(std::size_t i) const noexcept { return offset_[i]; }

 private:
  std::vector<std::uint32_t> piece_;
  std::vector<double> offset_;  // NaN for a NaN phase
};

// The model curve `da_in` (100 fluxes on the model grid) resampled at the phases `t_in`.
[[nodiscard]] std::vector<double> resample_model_curve(std::span<const double> da_in, std::span<const double> t_in);

}  // namespace cbfit
