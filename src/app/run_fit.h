#pragma once
// The fit driver: opens every band's model sessions, splits the starting values into the
// parameter layout, runs the two-stage sampler with its post-sampling sequence, takes the final
// values from the stored stage-2 chain and has the parameter summary written.
//
// Before stage 1 it also opens the radius model once (then closes it) and checks the ranges and
// fixed values against the training box that each model in use states.
// The driver owns the sessions for the whole fit; everything else uses them on loan.
// Failures are not caught here: they end the run with the files of the steps already done left
// in place.
#include <cstddef>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "inputs/light_curve.h"
#include "inputs/settings.h"
#include "inputs/starting_values.h"
#include "parameters/layout.h"
#include "util/warning_log.h"

namespace cbfit {

struct FitResult {
  SharedValues shared_values{};      // the nine shared values (median if free, else fixed)
  std::vector<double> l3_values;     // one l3 per band, same rule
  std::vector<double> luminosities;  // l1, l2 of every band at the stage-2 median
  std::vector<double> r1r2pot;       // r1, r2, pot at the stage-2 median
  double r_squared = 0.0;            // goodness of fit at the stage-2 median
};

// `console` receives the fit's console output (the stage-2 median, the summary lines); the
// progress displays go to the error stream, and so do the warning lines of the diagnostics and of
// the surrogates' error (through `warnings`, which also records them) and the line naming a drawn
// seed. After "Par_output.csv" the run summary "summary.json" is written, with every warning
// recorded in `warnings` by then; also "lc_residuals.png", and the chain stores are described
// (parameter names, bands, burn-in, stage, mode).
//
// The settings are those read once at the start of the run. With "both_conventions" on,
// `opposite_curves` holds the light curves read with the opposite "phase_shift": both are fitted,
// the one with the larger evidence gives every output (its chains in "step1.h5" and "step2.h5",
// the other's in "step1_opposite.h5" and "step2_opposite.h5" beside them), and
// "convention.json" records the choice; its lines go to `warnings`.
[[nodiscard]] FitResult run_fit(const std::vector<LightCurve>& curves, const std::vector<std::string>& bands,
                                const StartingValues& starting_values, const RunSettings& settings,
                                std::ostream& console, WarningLog& warnings,
                                const std::vector<LightCurve>& opposite_curves = {});

// "resume", optional: true to continue the chain stores of a stopped run with the same inputs,
// settings and seed (fitting/two_stage.h); false when absent. InputError when not true or false.
[[nodiscard]] bool setting_resume(const nlohmann::json& settings);

// The warning line (without line break) for a fit whose free parameters outnumber, match or
// nearly match its observations (fewer than two observations per free parameter); nothing
// otherwise. The driver prints it on `warnings` before sampling.
[[nodiscard]] std::optional<std::string> observation_count_warning(std::size_t free_parameters,
                                                                   std::size_t observations);

// The final list: shared values, l3 values, luminosities, r1r2pot, r_squared (3N + 13 values).
[[nodiscard]] std::vector<double> final_list(const FitResult& result);

}  // namespace cbfit
