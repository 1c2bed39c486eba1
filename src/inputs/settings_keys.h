#pragma once
// The keys that the run settings "data.json" may hold, and the check that names every other key.
//
// A key that no part of the program reads is ignored; so that a misspelt key does not pass
// silently, each one gets one warning line naming it and the known key nearest to it (fewest
// single-character insertions, deletions and substitutions, letter case aside; ties go to the
// earlier key of kKnownSettingsKeys). Pure functions of their arguments; safe on any thread.
#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "inputs/fit_options.h"

namespace cbfit {

inline constexpr std::array<std::string_view, 33> kKnownSettingsKeys = {"phase_shift",
                                                                        "default_sigma",
                                                                        "l3",
                                                                        "q",
                                                                        "t1",
                                                                        "incl",
                                                                        "t2_t1",
                                                                        "f",
                                                                        "colat",
                                                                        "long",
                                                                        "radius",
                                                                        "relteff",
                                                                        "MCMC1_nwalkers",
                                                                        "MCMC1_run_times",
                                                                        "MCMC2_nwalkers",
                                                                        "MCMC2_run_times",
                                                                        "threads",
                                                                        "seed",
                                                                        "posterior",
                                                                        "model_error",
                                                                        "moves",
                                                                        "model_sigma",
                                                                        "both_conventions",
                                                                        "phase_offset",
                                                                        "error_scale",
                                                                        "priors",
                                                                        "truths",
                                                                        "vector_figures",
                                                                        "resume",
                                                                        "tempering",
                                                                        "third_light_steps",
                                                                        "model_error_scale",
                                                                        "joint_model_error"};

// Single-character insertions, deletions and substitutions that turn `a` into `b`, ignoring the
// letter case of ASCII letters.
[[nodiscard]] std::size_t key_distance(std::string_view a, std::string_view b) noexcept;

// The known key nearest to `key`.
[[nodiscard]] std::string_view nearest_known_key(std::string_view key) noexcept;

// One line per key of `settings` that is not known, in the object's key order:
//   warning: data.json: unknown key "<key>" is ignored (the nearest known key is "<known>")
// An object that is not a JSON object gives none.
[[nodiscard]] std::vector<std::string> unknown_key_warnings(const nlohmann::json& settings);

// The settings as read, with the defaults of the optional keys filled in as the run used them:
// "default_sigma", "posterior", "model_error", "moves", "seed" (the seed the run used),
// "vector_figures". Other keys stay as they are.
[[nodiscard]] nlohmann::json settings_with_defaults(const nlohmann::json& settings, const FitOptions& options,
                                                    std::uint64_t seed);

}  // namespace cbfit
