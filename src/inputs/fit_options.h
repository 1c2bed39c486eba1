#pragma once
// The optional settings of a fit that shape its uncertainties, read from the run settings:
//   "seed"         a whole number 0 .. 2^64-1 seeding the run's random draws; absent: drawn;
//   "posterior"    "refine" (default: stage 2 inside the best stage-1 walker's 16-84 % box) or
//                  "full" (stage 2 over the stage-1 ranges, with the surrogates' error);
//   "model_error"  true or false (default false): count the surrogates' own error in the
//                  likelihood; always on in full mode;
//   "model_sigma"  the surrogate error per band where a model file does not state it: a number
//                  for every band, or an object from band name to number (flux units, >= 0);
//   "moves"        "stretch" (the stretch move alone; the default in refine mode) or "mixed"
//                  (differential-evolution and stretch moves; the default in full mode).
// All five are checked at once, before any sampling. Errors: InputError naming "data.json" and
// the key. Pure functions of their arguments; safe on any thread.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "parameters/parameters.h"

namespace cbfit {

enum class PosteriorMode { refine, full };
enum class SamplerMoves { stretch, mixed };

struct FitOptions {
  std::optional<std::uint64_t> seed;
  PosteriorMode posterior = PosteriorMode::refine;
  bool model_error = false;  // as effective: true in full mode
  // Per fitted band that has a value; bands without one have none.
  std::map<std::string, double, std::less<>> model_sigma;
  SamplerMoves moves = SamplerMoves::stretch;  // as effective: mixed by default in full mode
};

// Reads the five keys; `bands` names the fitted bands (a "model_sigma" object may name no other).
[[nodiscard]] FitOptions read_fit_options(const nlohmann::json& settings, std::span<const std::string> bands);

// "model_error_scale" (full mode only), the width of the surrogates' error relative to what the
// model files state (the covariance is the stated one times the scale squared):
//   absent      the fixed full-mode widening (kFullModeErrorScale in likelihood/model_error.h);
//   a number    a fixed scale > 0 for every band;
//   "fitted"    one scale t_b per band, fitted with a log-normal prior of median
//               kModelErrorScaleMedian and log-sd kModelErrorScaleLogSd (the spread of the
//               surrogates' error from one held-out set to the next);
//   "shared"    one scale for every band, with the same prior;
//   {"median": m, "log_sd": s, "range": [lo, hi], "shared": true or false}  fitted with that
//               log-normal prior; each key optional (defaults as "fitted"; range: m e^(-4 s) ..
//               m e^(4 s); shared: false).
// The fitted scales' search range is `range`. Errors: InputError naming "data.json" and the key
// for any other form, and when "posterior" is not "full".
inline constexpr double kModelErrorScaleMedian = 0.57;
inline constexpr double kModelErrorScaleLogSd = 0.76;
struct ModelErrorScaleSetting {
  std::optional<double> fixed;  // a fixed scale
  bool fitted = false;          // one fitted scale per band,
  bool shared = false;          // or one for every band
  double median = kModelErrorScaleMedian;
  double log_sd = kModelErrorScaleLogSd;
  Range range{};
};
// Nothing when the key is absent.
[[nodiscard]] std::optional<ModelErrorScaleSetting> read_model_error_scale(const nlohmann::json& settings);
// The search range of the fitted scales (InputError when they are not fitted).
[[nodiscard]] Range model_error_scale_range(const nlohmann::json& settings);

// A seed from the operating system's entropy source.
[[nodiscard]] std::uint64_t drawn_seed();

}  // namespace cbfit
