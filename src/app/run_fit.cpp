#include "app/run_fit.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <optional>
#include <ostream>
#include <span>

#include "fitting/convergence.h"
#include "fitting/fit_checks.h"
#include "fitting/model_error.h"
#include "fitting/sampler/chain_store.h"
#include "fitting/search_ranges.h"
#include "fitting/stats.h"
#include "fitting/two_stage.h"
#include "inputs/fit_options.h"
#include "inputs/settings.h"
#include "model/model_session.h"
#include "model/resource_paths.h"
#include "plotting/chains_figure.h"
#include "results/best_fit.h"
#include "results/par_output.h"
#include "results/sample_table.h"

namespace cbfit {
namespace {

struct SamplingReport {
  std::vector<double> median;
  BestFit best;
  std::size_t stage2_burn_in = 0;  // stage-2 steps left out of every summary
  SampleColumns table;             // the posterior sample table as written
};

// The uncertainty options, checked before anything is sampled, and the surrogates' error terms
// when they are wanted (with one warning line for the bands that have none).
struct UncertaintySetup {
  FitOptions options;
  std::optional<ModelErrorTerms> model_error;
};

UncertaintySetup uncertainty_setup(const std::vector<LightCurve>& curves, const std::vector<ModelSession>& lc_sessions,
                                   const std::vector<std::string>& band, std::ostream& warnings) {
  UncertaintySetup setup;
  setup.options = read_fit_options(read_settings("data.json"), band);
  if (!setup.options.model_error) return setup;
  const double factor_scale = setup.options.posterior == PosteriorMode::full ? kFullModeErrorScale : 1.0;
  setup.model_error = build_model_error(curves, lc_sessions, band, setup.options.model_sigma, factor_scale);
  const auto& missing = setup.model_error->bands_without_error;
  if (!missing.empty()) {
    std::string names;
    for (const std::string& b : missing) names += (names.empty() ? "" : ", ") + b;
    warnings << "warning: the surrogates' own error counts as 0 in band(s) " << names
              << ": their model files state none and \"model_sigma\" gives none\n";
  }
  return setup;
}

// Diagnostics of both stages: "convergence.csv", a warning line per doubtful stage on the error
// stream (in full mode by the rank diagnostics), and the traces figure "chains.png".
void write_diagnostics(const TwoStageResult& sampling, const ParameterLayout& layout, const std::vector<std::string>& band,
                       PosteriorMode mode, std::ostream& warnings) {
  const std::vector<std::string> labels = free_names(layout, band);
  write_convergence("convergence.csv", sampling.diagnostics, labels);
  for (const StageDiagnostics& stage : sampling.diagnostics)
    if (const auto warning = mode == PosteriorMode::full ? rank_convergence_warning(stage, labels)
                                                         : convergence_warning(stage, labels))
      warnings << *warning << '\n' << std::flush;
  for (const StageDiagnostics& stage : sampling.diagnostics)
    if (const auto warning = stuck_walker_warning(stage)) warnings << *warning << '\n' << std::flush;
  const Chain stage1 = read_chain("step1.h5");
  const Chain stage2 = read_chain("step2.h5");
  draw_chains_figure(TraceStage{&stage1, kBurnIn}, TraceStage{&stage2, sampling.stage2_burn_in}, labels, "chains.png");
}

// The models of a fit, opened once and owned by the driver for the whole fit.
struct FitSessions {
  std::vector<ModelSession> light_curve;  // per band
  std::vector<ModelSession> luminosity;   // per band
  ModelSession radius;
};

// Sampling, then the post-sampling sequence: the best-fit products at the stage-2 median and the
// posterior sample table with its corner plot.
SamplingReport sample_then_report(const ParameterLayout& layout, const std::vector<LightCurve>& curves,
                                  const FitSessions& sessions, const std::vector<std::string>& band,
                                  std::ostream& console, std::ostream& warnings) {
  const std::vector<ModelSession>& lc_sessions = sessions.light_curve;
  const UncertaintySetup setup = uncertainty_setup(curves, lc_sessions, band, warnings);
  const FitProblem problem{&layout, &curves, &lc_sessions, &band,
                           setup.model_error ? &*setup.model_error : nullptr};
  const std::uint64_t seed = setup.options.seed.value_or(drawn_seed());
  std::mt19937_64 rng(seed);
  const PosteriorChoice choice{setup.options.posterior, seed, setup.options.moves};
  const TwoStageResult sampling = run_two_stage(problem, rng, console, {}, choice);
  write_diagnostics(sampling, layout, band, setup.options.posterior, warnings);
  SamplingReport result;
  result.median = sampling.median;
  result.stage2_burn_in = sampling.stage2_burn_in;
  result.best = write_best_fit(result.median, layout, curves, lc_sessions, sessions.luminosity, sessions.radius, band);
  SampleTableFiles files;
  files.discard = sampling.stage2_burn_in;
  result.table = write_sample_table(band, layout, lc_sessions, sessions.luminosity, sessions.radius, files);
  return result;
}

// Every band's light-curve and passband-luminosity sessions, in band order, then the radius
// model's: a missing or unfit model ends the run before any sampling.
FitSessions open_sessions(const std::vector<std::string>& bands) {
  const Ort::SessionOptions options = make_session_options();
  std::vector<ModelSession> light_curve;
  std::vector<ModelSession> luminosity;
  light_curve.reserve(bands.size());
  luminosity.reserve(bands.size());
  for (const std::string& band : bands) {
    light_curve.emplace_back(light_curve_model_path(band), options, ModelKind::light_curve);
    luminosity.emplace_back(luminosity_model_path(band), options, ModelKind::passband_luminosity);
  }
  ModelSession radius(radius_model_path(), options, ModelKind::radius_potential);
  return {std::move(light_curve), std::move(luminosity), std::move(radius)};
}

// Before any sampling: the ranges and fixed values lie inside the training box of every model in
// use.
void check_before_sampling(const ParameterLayout& layout, const std::vector<std::string>& bands,
                           const FitSessions& sessions) {
  std::vector<ModelInUse> in_use{{&sessions.radius, std::nullopt}};
  for (std::size_t b = 0; b < bands.size(); ++b) {
    in_use.push_back({&sessions.light_curve[b], b});
    in_use.push_back({&sessions.luminosity[b], b});
  }
  const std::vector<Range> ranges = search_ranges(read_settings(), layout);
  check_validity_boxes(layout, ranges, bands, in_use);
}

}  // namespace

FitResult run_fit(const std::vector<LightCurve>& curves, const std::vector<std::string>& bands,
                       const StartingValues& starting_values, std::ostream& console, std::ostream& warnings) {
  const FitSessions sessions = open_sessions(bands);
  const ParameterLayout layout = make_layout(starting_values.shared, starting_values.l3_by_band);
  check_before_sampling(layout, bands, sessions);

  const SamplingReport mcmc = sample_then_report(layout, curves, sessions, bands, console, warnings);

  // The final values: medians of the stored stage-2 chain after its burn-in (none in refine mode).
  const Chain chain = read_chain("step2.h5");
  const std::size_t kept_steps = chain.steps - std::min(mcmc.stage2_burn_in, chain.steps);
  const std::vector<double> medians = column_medians(
      std::span<const double>(chain.data).last(kept_steps * chain.walkers * chain.dim), kept_steps * chain.walkers,
      chain.dim);
  const FullParameters full = full_parameters(medians, layout);

  write_summary(mcmc.table, mcmc.best.r_2, console);

  FitResult result;
  result.shared_vals = full.shared_values;
  result.l3_vals_flux = full.l3_values;
  result.pblum_out = mcmc.best.pblum_out;
  result.r1r2_out = mcmc.best.r1r2_out;
  result.r_2 = mcmc.best.r_2;
  return result;
}

std::vector<double> final_list(const FitResult& r) {
  std::vector<double> out(r.shared_vals.begin(), r.shared_vals.end());
  out.insert(out.end(), r.l3_vals_flux.begin(), r.l3_vals_flux.end());
  out.insert(out.end(), r.pblum_out.begin(), r.pblum_out.end());
  out.insert(out.end(), r.r1r2_out.begin(), r.r1r2_out.end());
  out.push_back(r.r_2);
  return out;
}

}  // namespace cbfit
