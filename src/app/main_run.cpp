#include "app/main_run.h"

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
#include "fitting/stats.h"
#include "fitting/two_stage.h"
#include "inputs/fit_options.h"
#include "inputs/settings.h"
#include "model/model_access.h"
#include "plotting/chains_figure.h"
#include "results/best_fit.h"
#include "results/par_output.h"
#include "results/sample_table.h"

namespace cbfit {
namespace {

struct McmcResult {
  std::vector<double> median;
  BestFit best;
  std::size_t stage2_burn_in = 0;  // stage-2 steps left out of every summary
};

// The uncertainty options, checked before anything is sampled, and the surrogates' error terms
// when they are wanted (with one warning line for the bands that have none).
struct UncertaintySetup {
  FitOptions options;
  std::optional<ModelErrorTerms> model_error;
};

UncertaintySetup uncertainty_setup(const std::vector<LightCurve>& datalist, const std::vector<ModelSession>& model_in,
                                   const std::vector<std::string>& band, std::ostream& warnings) {
  UncertaintySetup setup;
  setup.options = read_fit_options(read_settings("data.json"), band);
  if (!setup.options.model_error) return setup;
  setup.model_error = build_model_error(datalist, model_in, band, setup.options.model_sigma);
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
void write_diagnostics(const TwoStageResult& sampling, const ParLayout& layout, const std::vector<std::string>& band,
                       std::ostream& warnings) {
  const std::vector<std::string> labels = build_param_labels(layout, band);
  write_convergence("convergence.csv", sampling.diagnostics, labels);
  for (const StageDiagnostics& stage : sampling.diagnostics)
    if (const auto warning = convergence_warning(stage, labels)) warnings << *warning << '\n' << std::flush;
  const Chain stage1 = read_chain("step1.h5");
  const Chain stage2 = read_chain("step2.h5");
  draw_chains_figure(TraceStage{&stage1, kBurnIn}, TraceStage{&stage2, sampling.stage2_burn_in}, labels, "chains.png");
}

// Sampling, then the post-sampling sequence: the best-fit products at the stage-2 median and the
// posterior sample table with its corner plot.
McmcResult McmcRun(const ParLayout& layout, const std::vector<LightCurve>& datalist,
                   const std::vector<ModelSession>& model_in, const std::vector<ModelSession>& model_pblum,
                   const std::vector<std::string>& band, std::ostream& console, std::ostream& warnings) {
  const UncertaintySetup setup = uncertainty_setup(datalist, model_in, band, warnings);
  const FitProblem problem{&layout, &datalist, &model_in, &band,
                           setup.model_error ? &*setup.model_error : nullptr};
  const std::uint64_t seed = setup.options.seed.value_or(drawn_seed());
  std::mt19937_64 rng(seed);
  const PosteriorChoice choice{setup.options.posterior, seed};
  const TwoStageResult sampling = run_two_stage(problem, rng, console, {}, choice);
  write_diagnostics(sampling, layout, band, warnings);
  McmcResult result;
  result.median = sampling.median;
  result.stage2_burn_in = sampling.stage2_burn_in;
  result.best = predict_single(result.median, layout, datalist, model_in, model_pblum, band);
  SampleTableFiles files;
  files.discard = sampling.stage2_burn_in;
  write_sample_table(band, layout, model_in, model_pblum, files);
  return result;
}

// Before any sampling: the radius model opens (it is used only after the sampling, by its own
// session), and the ranges and fixed values lie inside the training box of every model in use.
void check_before_sampling(const ParLayout& layout, const std::vector<std::string>& band_list,
                           const std::vector<ModelSession>& model_in, const std::vector<ModelSession>& model_pblum,
                           const Ort::SessionOptions& options) {
  const ModelSession radius(R1r2Choice(), options, ModelKind::radius_potential);
  std::vector<ModelInUse> in_use{{&radius, std::nullopt}};
  for (std::size_t b = 0; b < band_list.size(); ++b) {
    in_use.push_back({&model_in[b], b});
    in_use.push_back({&model_pblum[b], b});
  }
  const std::vector<Range> parsearch = build_parsearch(read_settings(), layout);
  check_validity_boxes(layout, parsearch, band_list, in_use);
}

}  // namespace

MainRunResult Main_run(const std::vector<LightCurve>& data_list, const std::vector<std::string>& band_list,
                       const StartingValues& par_list, std::ostream& console, std::ostream& warnings) {
  const Ort::SessionOptions options = make_session_options();
  std::vector<ModelSession> model_in;
  std::vector<ModelSession> model_pblum;
  model_in.reserve(band_list.size());
  model_pblum.reserve(band_list.size());
  for (const std::string& band : band_list) {
    model_in.emplace_back(LcChoice(band), options, ModelKind::light_curve);
    model_pblum.emplace_back(PblumChoice(band), options, ModelKind::passband_luminosity);
  }
  const ParLayout layout = ParChange(par_list.shared9_in, par_list.l3_by_band);
  check_before_sampling(layout, band_list, model_in, model_pblum, options);

  const McmcResult mcmc = McmcRun(layout, data_list, model_in, model_pblum, band_list, console, warnings);

  // The final values: medians of the stored stage-2 chain after its burn-in (none in refine mode).
  const Chain chain = read_chain("step2.h5");
  const std::size_t kept_steps = chain.steps - std::min(mcmc.stage2_burn_in, chain.steps);
  const std::vector<double> medians = column_medians(
      std::span<const double>(chain.data).last(kept_steps * chain.walkers * chain.dim), kept_steps * chain.walkers,
      chain.dim);
  const FullParams full = reconstruct_params(medians, layout);

  generate_par_output_with_boundaries(mcmc.best.r_2, console);

  MainRunResult result;
  result.shared_vals = full.shared_values;
  result.l3_vals_flux = full.l3_values;
  result.pblum_out = mcmc.best.pblum_out;
  result.r1r2_out = mcmc.best.r1r2_out;
  result.r_2 = mcmc.best.r_2;
  return result;
}

std::vector<double> final_list(const MainRunResult& r) {
  std::vector<double> out(r.shared_vals.begin(), r.shared_vals.end());
  out.insert(out.end(), r.l3_vals_flux.begin(), r.l3_vals_flux.end());
  out.insert(out.end(), r.pblum_out.begin(), r.pblum_out.end());
  out.insert(out.end(), r.r1r2_out.begin(), r.r1r2_out.end());
  out.push_back(r.r_2);
  return out;
}

}  // namespace cbfit
