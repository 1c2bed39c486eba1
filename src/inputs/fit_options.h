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

// A seed from the operating system's entropy source.
[[nodiscard]] std::uint64_t drawn_seed();

}  // namespace cbfit
