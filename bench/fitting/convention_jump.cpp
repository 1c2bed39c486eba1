// How often a move that jumps between the two phase conventions at fixed parameters would be
// accepted, measured on a finished run with "both_conventions": for the stage-2 samples after the
// burn-in of each convention's chain, the Metropolis acceptance min(1, exp(lp_other - lp_own)) of
// the same parameters in the other convention. A jump move can only mix the two conventions when
// this is not small for the samples of at least the losing convention.
//
//   build/bench/fitting/cbfit_convention_jump RUN_FOLDER
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "inputs/fit_options.h"
#include "inputs/light_curve_loader.h"
#include "inputs/settings.h"
#include "inputs/starting_values.h"
#include "likelihood/likelihood.h"
#include "likelihood/model_error.h"
#include "model/model_session.h"
#include "model/resource_paths.h"
#include "sampler/chain_store.h"

// Replays one finished run and asks how well each convention's samples would fare under the other.
// It rebuilds the fit from the run folder's settings, starting values and light curves, then
// builds two problems that share layout, models and priors but differ in curves and model error.
// Each stored chain is thinned after burn-in, and every kept row is evaluated under its own
// problem and the opposite one. Nothing is sampled or written to the folder; the figures go to
// standard output, one line per chain.
int main(int argc, char** argv) {
  using namespace cbfit;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s RUN_FOLDER\n", argv[0]);
    return 2;
  }
  const std::filesystem::path program = std::filesystem::absolute(argv[0]);
  // All the file names below are relative, so the working directory must change before the first
  // read.
  std::filesystem::current_path(argv[1]);
  RunSettings settings = read_run_settings("data.json");
  // Set before loading, whatever data.json says, because one of the two problems below is built on
  // opposite_curves.
  settings.both_conventions = true;
  const LightCurveSet loaded = load_light_curves("Input_Data", settings);
  const StartingValues start = read_starting_values("Par_input.csv", loaded.bands);
  ParameterLayout layout = make_layout(start.shared, start.l3_by_band);
  // A shared parameter with a prior is sampled, so its fixed value is cleared and it takes a place
  // in theta.
  for (std::size_t i = 0; i < kSharedCount; ++i)
    if (settings.priors.contains(kSharedNames[i])) layout.shared[i].reset();
  layout.phase_offset = settings.phase_offset.has_value();
  layout.error_scale = settings.error_scale.has_value();
  const FitOptions options = read_fit_options(settings.document, loaded.bands);
  std::vector<ModelSession> sessions;
  const Ort::SessionOptions session_options = make_session_options();
  for (const std::string& band : loaded.bands)
    sessions.emplace_back(light_curve_model_path(band), session_options, ModelKind::light_curve);
  const double factor_scale = options.posterior == PosteriorMode::full ? kFullModeErrorScale : 1.0;
  std::vector<ThetaPrior> priors;
  // Position in theta, not in kSharedNames: fixed parameters are skipped without counting. If
  // parameter 1 is fixed, a prior on parameter 2 gets index 1.
  std::size_t index = 0;
  for (std::size_t i = 0; i < kSharedCount; ++i) {
    if (layout.shared[i]) continue;
    if (const auto it = settings.priors.find(kSharedNames[i]); it != settings.priors.end())
      priors.push_back({index, it->second.mean, it->second.sd});
    ++index;
  }
  // Which convention each store holds: "step2.h5" the winner's, as convention.json says.
  const bool outputs_shifted = [] {
    const std::string text = read_settings("convention.json").dump();
    // Only a match ahead of "solutions" counts, so a true flag inside that section is ignored.
    // When the flag is absent, find returns npos, the largest value, and the result is false.
    return text.find("\"phase_shift\":true") < text.find("\"solutions\"");
  }();
  // loaded.curves follow the convention in the settings. With false there and true in the outputs,
  // the given convention lost and the winner's curves are opposite_curves.
  const bool given_won = outputs_shifted == settings.phase_shift;
  const std::vector<LightCurve>& winner_curves = given_won ? loaded.curves : loaded.opposite_curves;
  const std::vector<LightCurve>& loser_curves = given_won ? loaded.opposite_curves : loaded.curves;
  const ModelErrorTerms winner_error =
      build_model_error(winner_curves, sessions, loaded.bands, options.model_sigma, factor_scale, layout.error_scale);
  const ModelErrorTerms loser_error =
      build_model_error(loser_curves, sessions, loaded.bands, options.model_sigma, factor_scale, layout.error_scale);
  const bool with_error = options.model_error;
  // The problems hold addresses, so the layout, curves, sessions, error terms and priors must
  // outlive both.
  const FitProblem winner{&layout, &winner_curves, &sessions, &loaded.bands, with_error ? &winner_error : nullptr,
                          &priors};
  const FitProblem loser{&layout, &loser_curves, &sessions, &loaded.bands, with_error ? &loser_error : nullptr,
                         &priors};
  // Bounds this wide keep the box from deciding the outcome, leaving the difference to the two
  // log-probabilities.
  const std::vector<Range> unbounded(layout.free_count(), Range{-1e300, 1e300});
  struct Side {
    const char* store;
    const FitProblem* own;
    const FitProblem* other;
    const char* name;
  };
  for (const Side side :
       {Side{"step2.h5", &winner, &loser, "winner"}, Side{"step2_opposite.h5", &loser, &winner, "loser"}}) {
    const Chain chain = read_chain(side.store);
    const std::size_t first = chain.steps / 4;  // full mode's burn-in
    // Thins to roughly 2000 rows: 4000 steps of 30 walkers leave 90000 rows after burn-in, hence a
    // stride of 45. The floor of 1 keeps the loop advancing on short chains.
    const std::size_t stride = std::max<std::size_t>(1, (chain.steps - first) * chain.walkers / 2000);
    LikelihoodWorkspace own_ws(*side.own), other_ws(*side.other);
    double acceptance = 0.0, largest = 0.0;
    std::vector<double> drops;
    for (std::size_t row = first * chain.walkers; row < chain.steps * chain.walkers; row += stride) {
      const std::span<const double> theta(chain.data.data() + row * chain.dim, chain.dim);
      const double own = log_prob(theta, unbounded, *side.own, own_ws);
      const double other = log_prob(theta, unbounded, *side.other, other_ws);
      // A sample 5 lower in the other convention gives exp(-5), about 0.0067; one that is higher
      // there is capped at 1.
      const double a = std::min(1.0, std::exp(other - own));
      acceptance += a;
      largest = std::max(largest, a);
      drops.push_back(own - other);
    }
    // Sorting puts the smallest drop in front, which belongs to the sample with the largest
    // acceptance; a negative one means the other convention fits that sample better.
    std::sort(drops.begin(), drops.end());
    std::printf("%s's samples (%s, %zu): jump acceptance mean %.3g, largest %.3g; lp drop median %.1f (min %.1f)\n",
                side.name, side.store, drops.size(), acceptance / static_cast<double>(drops.size()), largest,
                drops[drops.size() / 2], drops.front());
  }
  (void)program;
  return 0;
}
