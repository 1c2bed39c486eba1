/*
 * Turns the run settings into checked sampling options: the walker and step counts of both stages,
 * the tempering levels, the third-light treatment and the mixture of moves. The two stage readers
 * share one helper for the counts and its limits. A value that breaks a rule ends in an InputError
 * naming its key, and absent optional keys fall back to the plain behaviour.
 */
#include "fitting/sampling_settings.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fitting/fit_checks.h"
#include "fitting/search_ranges.h"
#include "inputs/settings.h"
#include "util/errors.h"

namespace cbfit {
namespace {

// A stage's counts: an ensemble needs at least twice as many walkers as free parameters, and the
// chain must fit in memory and on disk.
StageSettings read_stage(const nlohmann::json& settings, std::string_view walkers_key, std::string_view steps_key,
                         std::size_t dim, const std::filesystem::path& store) {
  // Braced initialisers are evaluated left to right, so a bad walker count is reported before a
  // bad step count.
  const StageSettings s{setting_count(settings, walkers_key), setting_count(settings, steps_key)};
  if (s.walkers < 2 * dim)
    throw InputError(key_place("data.json", walkers_key) + " is " + std::to_string(s.walkers) +
                     ", but the ensemble sampler needs at least twice the number of free parameters (" +
                     std::to_string(2 * dim) + ")");
  check_stage_fits(walkers_key, s.walkers, steps_key, s.steps, dim, store);
  return s;
}

}  // namespace

Stage1Settings read_stage1_settings(const nlohmann::json& settings, const ParameterLayout& layout,
                                    const std::filesystem::path& store) {
  Stage1Settings out;
  out.ranges = search_ranges(settings, layout);
  const std::size_t dim = out.ranges.size();
  // Has to come before read_stage, whose walker limit of 2 * dim would be zero and hold nothing
  // back.
  if (dim == 0) throw InputError("Par_input.csv: every parameter is fixed; there is nothing to fit");
  out.stage = read_stage(settings, "MCMC1_nwalkers", "MCMC1_run_times", dim, store);
  out.thread_cap = setting_threads(settings);
  // Exactly kBurnIn steps are refused too, since discarding them would leave nothing to choose
  // from; 501 steps leave one.
  if (out.stage.steps <= kBurnIn)
    throw InputError(key_place("data.json", "MCMC1_run_times") + " must exceed the burn-in of " +
                     std::to_string(kBurnIn) + " steps");
  return out;
}

std::size_t read_tempering_levels(const nlohmann::json& settings, PosteriorMode mode) {
  if (!settings.contains("tempering")) return 1;
  const std::size_t levels = setting_count(settings, "tempering");
  // A level count of 1 is accepted in every mode, as it tempers nothing.
  if (levels > 1 && mode != PosteriorMode::full)
    throw InputError(key_place("data.json", "tempering") + " needs \"posterior\": \"full\"");
  return levels;
}

ThirdLightMode read_third_light_steps(const nlohmann::json& settings, PosteriorMode mode) {
  if (!settings.contains("third_light_steps")) return ThirdLightMode::sampled;
  const nlohmann::json& value = settings.at("third_light_steps");
  if (!value.is_string() || (value != "gibbs" && value != "marginal" && value != "none"))
    throw InputError(key_place("data.json", "third_light_steps") +
                     " must be \"gibbs\", \"marginal\" or \"none\", not " + value.dump());
  // Returned before the mode check, so "none" may be given outside full mode.
  if (value == "none") return ThirdLightMode::sampled;
  if (mode != PosteriorMode::full)
    throw InputError(key_place("data.json", "third_light_steps") + " needs \"posterior\": \"full\"");
  return value == "gibbs" ? ThirdLightMode::gibbs : ThirdLightMode::marginal;
}

MoveMixture sampler_moves(SamplerMoves choice, const ParameterLayout& layout) {
  if (choice == SamplerMoves::stretch) return MoveMixture{};
  MoveMixture moves = kMixedMoves;
  constexpr std::size_t colat = 5;  // in the shared order
  if (!layout.shared[colat].has_value()) {
    std::size_t index = 0;  // colat's place in theta: the free shared parameters before it
    // A shared parameter with a value is fixed and takes no place in theta. If two of the five
    // before colat are fixed, its index is 3.
    for (std::size_t k = 0; k < colat; ++k) index += layout.shared[k].has_value() ? 0 : 1;
    moves.mirror = kColatMirrorShare;
    // The axis is in degrees: a colatitude of 70 mirrors to 110.
    moves.mirror_axis = MirrorAxis{index, 90.0};
  }
  return moves;
}

StageSettings read_stage2_settings(const nlohmann::json& settings, std::size_t dim,
                                   const std::filesystem::path& store) {
  return read_stage(settings, "MCMC2_nwalkers", "MCMC2_run_times", dim, store);
}

}  // namespace cbfit
