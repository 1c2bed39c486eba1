#include "app/main_run.h"

#include <ostream>

#include "fitting/fit_checks.h"
#include "fitting/sampler/chain_store.h"
#include "fitting/stats.h"
#include "fitting/two_stage.h"
#include "inputs/settings.h"
#include "model/model_access.h"
#include "results/best_fit.h"
#include "results/par_output.h"
#include "results/sample_table.h"

namespace cbfit {
namespace {

struct McmcResult {
  std::vector<double> median;
  BestFit best;
};

// Sampling, then the post-sampling sequence: the best-fit products at the stage-2 median and the
// posterior sample table with its corner plot.
McmcResult McmcRun(const ParLayout& layout, const std::vector<LightCurve>& datalist,
                   const std::vector<ModelSession>& model_in, const std::vector<ModelSession>& model_pblum,
                   const std::vector<std::string>& band, std::ostream& console) {
  const FitProblem problem{&layout, &datalist, &model_in, &band};
  std::mt19937_64 rng = seeded_engine();
  McmcResult result;
  result.median = run_two_stage(problem, rng, console).median;
  result.best = predict_single(result.median, layout, datalist, model_in, model_pblum, band);
  write_sample_table(band, layout, model_in, model_pblum);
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
                       const StartingValues& par_list, std::ostream& console) {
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

  const McmcResult mcmc = McmcRun(layout, data_list, model_in, model_pblum, band_list, console);

  // The final values: medians of the stored stage-2 chain, every step kept.
  const Chain chain = read_chain("step2.h5");
  const std::vector<double> medians = column_medians(chain.data, chain.steps * chain.walkers, chain.dim);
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
