#include "app/run_fit.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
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
#include "inputs/input_file.h"
#include "inputs/settings.h"
#include "model/model_session.h"
#include "model/resource_paths.h"
#include "plotting/chains_figure.h"
#include "results/best_fit.h"
#include "results/par_output.h"
#include "results/sample_table.h"
#include "util/errors.h"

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

// 64-bit FNV-1a, fed piece by piece.
class Fingerprint {
 public:
  void add(std::string_view bytes) {
    add_raw(std::to_string(bytes.size()) + ":");  // pieces cannot run into each other
    add_raw(bytes);
  }
  void add(std::span<const double> values) {
    add(std::string_view(reinterpret_cast<const char*>(values.data()), values.size_bytes()));
  }
  [[nodiscard]] std::string hex() const {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash_));
    return text;
  }

 private:
  void add_raw(std::string_view bytes) {
    for (const char c : bytes) {
      hash_ ^= static_cast<unsigned char>(c);
      hash_ *= 0x100000001b3ULL;
    }
  }
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// What the chains of a run depend on: its settings (but "threads", which changes no chain, and
// "resume"), its bands and light curves, its starting values, the bytes of every model file in
// use and the seed.
std::string run_fingerprint(const nlohmann::json& settings, const std::vector<LightCurve>& curves,
                            const std::vector<std::string>& bands, const ParameterLayout& layout,
                            const FitSessions& sessions, std::uint64_t seed) {
  Fingerprint f;
  f.add("cbfit chains 1");
  nlohmann::json kept = settings;
  kept.erase("threads");
  kept.erase("resume");
  f.add(kept.dump());
  for (std::size_t b = 0; b < curves.size(); ++b) {
    f.add(bands[b]);
    f.add(curves[b].phase);
    f.add(curves[b].flux);
    f.add(curves[b].err);
  }
  // The layout: every parameter free, or fixed at its value (as its exact bits).
  std::string fixed;
  const auto add_parameter = [&fixed](const std::optional<double>& value) {
    if (!value) {
      fixed += "free,";
      return;
    }
    fixed.append(reinterpret_cast<const char*>(&*value), sizeof(double)).push_back(',');
  };
  for (const auto& value : layout.shared) add_parameter(value);
  for (const auto& value : layout.l3) add_parameter(value);
  f.add(fixed);
  std::vector<const ModelSession*> models;
  for (const ModelSession& m : sessions.light_curve) models.push_back(&m);
  for (const ModelSession& m : sessions.luminosity) models.push_back(&m);
  models.push_back(&sessions.radius);
  for (const ModelSession* m : models) f.add(read_whole_file(m->file(), "model file"));
  f.add(std::to_string(seed));
  return f.hex();
}

// Sampling, then the post-sampling sequence: the best-fit products at the stage-2 median and the
// posterior sample table with its corner plot.
SamplingReport sample_then_report(const ParameterLayout& layout, const std::vector<LightCurve>& curves,
                                  const FitSessions& sessions, const std::vector<std::string>& band,
                                  std::ostream& console, std::ostream& warnings) {
  const std::vector<ModelSession>& lc_sessions = sessions.light_curve;
  const UncertaintySetup setup = uncertainty_setup(curves, lc_sessions, band, warnings);
  const FitProblem problem{&layout, &curves, &lc_sessions, &band,
                           setup.model_error ? &*setup.model_error : nullptr};
  const nlohmann::json settings = read_settings("data.json");
  const bool resume = setting_resume(settings);
  TwoStageOptions options;
  // A continued run without a "seed" of its own takes the one its stores were written with.
  std::optional<std::uint64_t> seed = setup.options.seed;
  if (!seed && resume && std::filesystem::is_regular_file(std::filesystem::symlink_status(options.step1))) {
    try {
      seed = read_seed(options.step1);
    } catch (const OutputError&) {  // NOLINT(bugprone-empty-catch): a damaged store is refused by the sampler
    }
  }
  if (!seed) seed = drawn_seed();
  if (resume) options.resume_fingerprint = run_fingerprint(settings, curves, band, layout, sessions, *seed);
  std::mt19937_64 rng(*seed);
  const PosteriorChoice choice{setup.options.posterior, *seed, setup.options.moves};
  const TwoStageResult sampling = run_two_stage(problem, rng, console, options, choice);
  write_diagnostics(sampling, layout, band, warnings);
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

bool setting_resume(const nlohmann::json& settings) {
  const auto it = settings.find("resume");
  if (it == settings.end()) return false;
  if (!it->is_boolean()) throw InputError(key_place("data.json", "resume") + " must be true or false");
  return it->get<bool>();
}

std::optional<std::string> observation_count_warning(std::size_t free_parameters, std::size_t observations) {
  if (free_parameters == 0 || observations >= 2 * free_parameters) return std::nullopt;
  const std::string counts = std::to_string(free_parameters) + " free parameters";
  if (observations <= free_parameters)
    return "warning: the fit has " + counts + " but only " + std::to_string(observations) +
           " observations: the data cannot determine them, whatever the goodness of fit says";
  return "warning: the fit has " + counts + " for only " + std::to_string(observations) +
         " observations (fewer than two per parameter): the data can hardly determine them";
}

FitResult run_fit(const std::vector<LightCurve>& curves, const std::vector<std::string>& bands,
                       const StartingValues& starting_values, std::ostream& console, std::ostream& warnings) {
  const FitSessions sessions = open_sessions(bands);
  const ParameterLayout layout = make_layout(starting_values.shared, starting_values.l3_by_band);
  check_before_sampling(layout, bands, sessions);
  std::size_t observations = 0;
  for (const LightCurve& curve : curves) observations += curve.size();
  if (const auto warning = observation_count_warning(layout.free_count(), observations))
    warnings << *warning << '\n' << std::flush;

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
