#include "app/run_fit.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstdint>
#include <iostream>
#include <optional>
#include <ostream>
#include <span>

#include "app/convention_report.h"
#include "fitting/convergence.h"
#include "fitting/evidence.h"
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
                                   const std::vector<std::string>& band, const RunSettings& settings,
                                   bool error_scale, std::ostream& warnings) {
  UncertaintySetup setup;
  setup.options = read_fit_options(settings.document, band);
  if (!setup.options.model_error) return setup;
  const double factor_scale = setup.options.posterior == PosteriorMode::full ? kFullModeErrorScale : 1.0;
  setup.model_error =
      build_model_error(curves, lc_sessions, band, setup.options.model_sigma, factor_scale, error_scale);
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
// stream, and the traces figure "chains.png".
void write_diagnostics(const TwoStageResult& sampling, const ParameterLayout& layout, const std::vector<std::string>& band,
                       std::ostream& warnings) {
  const std::vector<std::string> labels = free_names(layout, band);
  write_convergence("convergence.csv", sampling.diagnostics, labels);
  for (const StageDiagnostics& stage : sampling.diagnostics)
    if (const auto warning = convergence_warning(stage, labels)) warnings << *warning << '\n' << std::flush;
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

// The Gaussian priors of the settings at their places in theta.
std::vector<ThetaPrior> theta_priors(const RunSettings& settings, const ParameterLayout& layout) {
  std::vector<ThetaPrior> priors;
  std::size_t index = 0;
  for (std::size_t i = 0; i < kSharedCount; ++i) {
    if (layout.shared[i]) continue;
    if (const auto it = settings.priors.find(kSharedNames[i]); it != settings.priors.end())
      priors.push_back(ThetaPrior{index, it->second.mean, it->second.sd});
    ++index;
  }
  return priors;
}

// The curves as the best-fit products compare them with the model: each phase moved by the
// fitted phase offset, wrapped into [0, 1), in phase order again.
std::vector<LightCurve> offset_curves(const std::vector<LightCurve>& curves, double offset) {
  std::vector<LightCurve> out;
  for (const LightCurve& lc : curves) {
    std::vector<std::size_t> order(lc.size());
    std::vector<double> phase(lc.size());
    for (std::size_t i = 0; i < lc.size(); ++i) {
      order[i] = i;
      phase[i] = lc.phase[i] + offset - std::floor(lc.phase[i] + offset);
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return phase[a] < phase[b]; });
    LightCurve moved;
    for (const std::size_t i : order) {
      moved.phase.push_back(phase[i]);
      moved.flux.push_back(lc.flux[i]);
      moved.err.push_back(lc.err[i]);
    }
    out.push_back(std::move(moved));
  }
  return out;
}

TwoStageResult sample_convention(const ParameterLayout& layout, const std::vector<LightCurve>& curves,
                                 const FitSessions& sessions, const std::vector<std::string>& band,
                                 const std::vector<ThetaPrior>& priors, const UncertaintySetup& setup, std::mt19937_64& rng, std::uint64_t seed,
                                 const TwoStageOptions& options, std::ostream& console) {
  const FitProblem problem{&layout, &curves, &sessions.light_curve, &band,
                           setup.model_error ? &*setup.model_error : nullptr, &priors};
  const PosteriorChoice choice{setup.options.posterior, seed, setup.options.moves};
  return run_two_stage(problem, rng, console, options, choice);
}

// The median of q in a convention's fit: from theta when q is free, else its fixed value.
double q_median(const TwoStageResult& sampling, const ParameterLayout& layout) {
  return layout.shared[0] ? *layout.shared[0] : sampling.median.front();
}

// Swaps two files' names.
void swap_files(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::filesystem::path parked = a.string() + ".swap";
  std::filesystem::rename(a, parked);
  std::filesystem::rename(b, a);
  std::filesystem::rename(parked, b);
}

// Sampling, then the post-sampling sequence: the best-fit products at the stage-2 median and the
// posterior sample table with its corner plot.
SamplingReport sample_then_report(const ParameterLayout& layout, const std::vector<LightCurve>& given_curves,
                                  const std::vector<LightCurve>& opposite_curves, const FitSessions& sessions,
                                  const std::vector<std::string>& band, const RunSettings& settings,
                                  std::ostream& console, std::ostream& warnings) {
  const std::vector<ModelSession>& lc_sessions = sessions.light_curve;
  const UncertaintySetup setup = uncertainty_setup(given_curves, lc_sessions, band, settings, layout.error_scale, warnings);
  const std::vector<ThetaPrior> priors = theta_priors(settings, layout);
  const std::uint64_t seed = setup.options.seed.value_or(drawn_seed());
  std::mt19937_64 rng(seed);
  TwoStageOptions options;
  options.settings_document = &settings.document;
  TwoStageResult sampling =
      sample_convention(layout, given_curves, sessions, band, priors, setup, rng, seed, options, console);
  const std::vector<LightCurve>* curves_used = &given_curves;
  if (settings.both_conventions) {
    UncertaintySetup opposite_setup;
    opposite_setup.options = setup.options;
    if (setup.model_error) {
      const double factor_scale = setup.options.posterior == PosteriorMode::full ? kFullModeErrorScale : 1.0;
      opposite_setup.model_error = build_model_error(opposite_curves, lc_sessions, band, setup.options.model_sigma,
                                                     factor_scale, layout.error_scale);
    }
    TwoStageOptions opposite_options = options;
    opposite_options.step1 = kOppositeStep1;
    opposite_options.step2 = kOppositeStep2;
    TwoStageResult opposite = sample_convention(layout, opposite_curves, sessions, band, priors,
                                                opposite_setup, rng, seed, opposite_options, console);
    const double p_given = probability_of_first(sampling.log_evidence, opposite.log_evidence);
    const bool given_wins = p_given >= 0.5;
    ConventionChoice report;
    report.solutions = {{settings.phase_shift, p_given, q_median(sampling, layout), sampling.log_evidence,
                         sampling.log_prob_best},
                        {!settings.phase_shift, 1.0 - p_given, q_median(opposite, layout), opposite.log_evidence,
                         opposite.log_prob_best}};
    report.winner = given_wins ? 0 : 1;
    write_convention_file("convention.json", report);
    warnings << convention_lines(report) << std::flush;
    if (!given_wins) {
      swap_files(options.step1, kOppositeStep1);
      swap_files(options.step2, kOppositeStep2);
      sampling = std::move(opposite);
      curves_used = &opposite_curves;
    }
  }
  write_diagnostics(sampling, layout, band, warnings);
  SamplingReport result;
  result.median = sampling.median;
  result.stage2_burn_in = sampling.stage2_burn_in;
  const std::vector<LightCurve> moved =
      layout.phase_offset ? offset_curves(*curves_used, sampling.median[layout.phase_offset_index()])
                          : std::vector<LightCurve>{};
  result.best = write_best_fit(result.median, layout, layout.phase_offset ? moved : *curves_used, lc_sessions,
                               sessions.luminosity, sessions.radius, band);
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
                           const FitSessions& sessions, const nlohmann::json& settings) {
  std::vector<ModelInUse> in_use{{&sessions.radius, std::nullopt}};
  for (std::size_t b = 0; b < bands.size(); ++b) {
    in_use.push_back({&sessions.light_curve[b], b});
    in_use.push_back({&sessions.luminosity[b], b});
  }
  const std::vector<Range> ranges = search_ranges(settings, layout);
  check_validity_boxes(layout, ranges, bands, in_use);
}

}  // namespace

FitResult run_fit(const std::vector<LightCurve>& curves, const std::vector<std::string>& bands,
                  const StartingValues& starting_values, const RunSettings& settings, std::ostream& console,
                  std::ostream& warnings, const std::vector<LightCurve>& opposite_curves) {
  const FitSessions sessions = open_sessions(bands);
  ParameterLayout layout = make_layout(starting_values.shared, starting_values.l3_by_band);
  // A parameter with a prior is free; the phase offset and the error scales follow the third lights.
  for (std::size_t i = 0; i < kSharedCount; ++i)
    if (settings.priors.contains(kSharedNames[i])) layout.shared[i].reset();
  layout.phase_offset = settings.phase_offset.has_value();
  layout.error_scale = settings.error_scale.has_value();
  check_before_sampling(layout, bands, sessions, settings.document);

  const SamplingReport mcmc =
      sample_then_report(layout, curves, opposite_curves, sessions, bands, settings, console, warnings);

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
