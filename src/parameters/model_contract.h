#pragma once
// What every surrogate model accepts and returns, stated once for the fitting program and for the
// forge that synthesises the training sets and trains the models. Header-only, no dependencies.
//
// Input row (ten values, float32 when fed to a model): q, t1/7000, incl/90, t2_t1, f, colat/180,
// long/360, radius/60, relteff, l3/0.6. A light-curve model returns the normalised flux at the
// kModelGridSize phases of the model grid, a passband-luminosity model l1 and l2, and the radius
// model maps (q, f) to r1, r2 and pot.
#include <array>
#include <cstddef>
#include <string_view>

namespace cbfit {

// ---- the input row ------------------------------------------------------------------------
inline constexpr std::size_t kModelRowWidth = 10;
// The physical parameters in input-row order.
inline constexpr std::array<std::string_view, kModelRowWidth> kModelRowNames = {
    "q", "t1", "incl", "t2_t1", "f", "colat", "long", "radius", "relteff", "l3"};
// Each physical value is divided by its divisor to give its entry of the row.
inline constexpr std::array<double, kModelRowWidth> kModelRowDivisors = {1, 7000, 90, 1, 1, 180, 360, 60, 1, 0.6};

// ---- the model grid -----------------------------------------------------------------------
// The phases 0, 1/99, ..., 1 (the grid of numpy.linspace(0, 1, 100)).
inline constexpr std::size_t kModelGridSize = 100;

// ---- output widths ------------------------------------------------------------------------
inline constexpr std::size_t kLightCurveWidth = kModelGridSize;  // one flux per grid phase
inline constexpr std::size_t kLuminosityWidth = 2;               // l1, l2
inline constexpr std::size_t kRadiusInputWidth = 2;              // q, f
inline constexpr std::size_t kRadiusOutputWidth = 3;             // r1, r2, pot

// ---- the validity box ---------------------------------------------------------------------
// The box of physical parameters inside which the surrogates are trained, in input-row order.
struct ParameterBound {
  std::string_view name;
  double low;
  double high;
};
inline constexpr std::array<ParameterBound, kModelRowWidth> kValidityBox{{{"q", 0.05, 1.0},
                                                                          {"t1", 4000.0, 8000.0},
                                                                          {"incl", 30.0, 90.0},
                                                                          {"t2_t1", 0.8, 1.2},
                                                                          {"f", 0.0, 1.0},
                                                                          {"colat", 0.0, 180.0},
                                                                          {"long", 0.0, 360.0},
                                                                          {"radius", 0.0, 60.0},
                                                                          {"relteff", 0.7, 1.3},
                                                                          {"l3", 0.0, 0.6}}};

// ---- model metadata -----------------------------------------------------------------------
// Keys that our model files may carry in their ONNX metadata_props (custom metadata). A user's own
// model may carry none of them; every reader treats a missing key as "not stated".
//   "cbfit.validity_box"       every model: the box of physical parameters the model was trained on,
//                              a JSON object from parameter name (q, t1, incl, t2_t1, f, colat, long,
//                              radius, relteff, l3; the radius model only q and f) to [low, high].
//   "cbfit.flux_rms_error"     light-curve models: the RMS error of the normalised flux on held-out
//                              synthesised sets, as decimal text.
//   "cbfit.flux_error_factor"  light-curve models: a low-rank factor F of the error covariance across
//                              the 100 grid phases (cov ~ F F^T), as a JSON object
//                              {"phases": 100, "rank": k, "factor": [100 * k numbers, row-major]}.
inline constexpr const char* kValidityBoxKey = "cbfit.validity_box";
inline constexpr const char* kFluxRmsErrorKey = "cbfit.flux_rms_error";
inline constexpr const char* kFluxErrorFactorKey = "cbfit.flux_error_factor";

}  // namespace cbfit
