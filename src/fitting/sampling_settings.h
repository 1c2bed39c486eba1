#pragma once
// The sampling keys of the run settings, read and checked before the stage they drive:
// "MCMC1_nwalkers", "MCMC1_run_times", "threads" before stage 1, "MCMC2_nwalkers" and
// "MCMC2_run_times" only after stage 1 has finished.
// Errors: InputError naming "data.json" and the key (or "Par_input.csv" when nothing is free).
#include <cstddef>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <vector>

#include "inputs/fit_options.h"
#include "parameters/layout.h"
#include "sampler/ensemble_sampler.h"

namespace cbfit {

// The steps of stage 1 that are discarded before its best walker is chosen.
inline constexpr std::size_t kBurnIn = 500;

struct StageSettings {
  std::size_t walkers = 0;
  std::size_t steps = 0;
};

// What stage 1 needs, in the order of the lookups: the search ranges of the free parameters (at
// least one), the stage-1 counts, the optional thread cap; then stage 1 must run more than kBurnIn
// steps. `store` is stage 1's chain store, whose size check_stage_fits tests.
struct Stage1Settings {
  std::vector<Range> ranges;
  StageSettings stage;
  std::optional<std::size_t> thread_cap;
};
[[nodiscard]] Stage1Settings read_stage1_settings(const nlohmann::json& settings, const ParameterLayout& layout,
                                                  const std::filesystem::path& store);

// The stage-2 counts for `dim` free parameters.
[[nodiscard]] StageSettings read_stage2_settings(const nlohmann::json& settings, std::size_t dim,
                                                 const std::filesystem::path& store);

// "tempering", optional: the levels of full mode's parallel-tempered stage 1 (a positive whole
// number as for setting_count; 1, the default when the key is absent, tempers nothing). More than
// one level outside full mode is an InputError naming the key.
[[nodiscard]] std::size_t read_tempering_levels(const nlohmann::json& settings, PosteriorMode mode);

// How full mode's sampler treats the free third lights: as coordinates like any other, with exact
// Gibbs steps after every half-step (third_light_steps.h), or integrated out analytically, each
// recorded sample's l3's drawn from their conditional (marginal_third_lights.h).
enum class ThirdLightMode { sampled, gibbs, marginal };

// "third_light_steps", optional: "gibbs", "marginal", or "none" (the default when the key is
// absent: sampled). Any other value, or "gibbs" or "marginal" outside full mode, is an InputError
// naming the key.
[[nodiscard]] ThirdLightMode read_third_light_steps(const nlohmann::json& settings, PosteriorMode mode);

// The share of half-steps that mirror the spot's colatitude about the orbital plane (90 deg) in
// the mixed moves, when the colatitude is free: a spot at colat and one at 180 - colat differ
// only through the tilt of the orbit, and such a near-twin mode is otherwise rarely found.
inline constexpr double kColatMirrorShare = 0.1;

// The sampler's moves for a run's choice: the stretch move alone, or the mixture of the
// differential-evolution and stretch moves (kMixedMoves) with, when the layout leaves the spot's
// colatitude free, the mirror move of the colatitude.
[[nodiscard]] MoveMixture sampler_moves(SamplerMoves choice, const ParameterLayout& layout);

}  // namespace cbfit
