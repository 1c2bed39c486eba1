#pragma once
// The two-stage sampling of a fit.
//
// Stage 1 runs W1 walkers for S1 steps over the configured ranges, in the calling thread, into
// "step1.h5". Its first 500 steps are discarded; the walker with the highest mean log-probability
// over the rest (lowest index on ties) gives the stage-1 box, from the 16th to the 84th percentile
// of each free parameter. Stage 2 runs W2 walkers for S2 steps inside that box, from normal starts
// around its middle (one sixth of its width as standard deviation, not clipped), on a pool of up
// to W2 threads (no more than the processors this process may use, by its affinity mask and
// cgroup CPU quota (util/cpu_budget.h), nor than the optional "threads" setting),
// into "step2.h5"; the pool shares each half-step's model runs in pieces cut by the machine's
// cores (pooled_log_prob.h), so that a seed gives the same chains whatever the number of threads.
// The median over all stage-2 samples is printed and returned.
//
// In the full-posterior mode stage 2 instead samples the posterior over the stage-1 ranges (its
// bounds are ranges, not the box); its W2 starts are drawn at random, with replacement, from
// the pooled positions of all stage-1 walkers after the burn-in, so that every mode stage 1 found
// keeps its walkers. The first quarter of its steps is then discarded as burn-in from the median
// (and from every summary of the run). In full mode both stages move stuck walkers during their
// burn-ins (stuck_walkers.h) and count those still stuck after them; the optional "tempering"
// setting (levels) tempers stage 1 (EnsembleSampler::set_temperature_ladder with
// geometric_ladder). The optional "third_light_steps" setting adds exact Gibbs steps of the free
// third lights ("gibbs", third_light_steps.h) or integrates them out, both stages then sampling
// theta without them and storing every step completed with conditional draws of them ("marginal",
// marginal_third_lights.h; stores and results keep every free parameter).
//
// Diagnostics of both stages (convergence.h) are returned; the stage-1 figures cover the steps
// after its burn-in, the stage-2 figures those after the stage-2 burn-in (none in refine mode).
// When the choice gives a seed, it is recorded in both chain stores.
//
// Settings come from one reading of the settings file at the start (or from the object given);
// every key of both stages is checked before stage 1 starts. Before stage 1 the light-curve models are run at every
// start; a stage in which no walker ever reaches a finite log-probability ends the run. Errors: InputError for a
// missing or malformed setting (named), for counts whose chain does not fit in memory or on disk, and for a stage
// without any finite log-probability; ModelError from a failing evaluation (from a worker, after the pool has stopped)
// or a model whose output is not finite at a start, OutputError for a chain store that cannot be written.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "fitting/convergence.h"
#include "fitting/sampling_settings.h"
#include "inputs/fit_options.h"
#include "likelihood/likelihood.h"
#include "parameters/layout.h"
#include "sampler/chain_store.h"

namespace cbfit {

// The share of stage 2's steps discarded as its burn-in in the full-posterior mode.
inline constexpr std::size_t kFullBurnInDivisor = 4;

// The stage-2 burn-in of a mode for S2 steps: 0 in refine mode, S2 / 4 in full mode.
[[nodiscard]] std::size_t stage2_burn_in(PosteriorMode mode, std::size_t steps) noexcept;

// `count` starts (count x dim, walker-major) drawn uniformly with replacement from the positions
// of `kept` whose log-probability is finite. std::invalid_argument when there is none.
[[nodiscard]] std::vector<double> pooled_starts(const Chain& kept, const LogProbs& kept_log_prob, std::size_t count,
                                                std::mt19937_64& rng);

// One value per pair: low + u (high - low), u uniform on [0, 1), drawn in order.
[[nodiscard]] std::vector<double> uniform_starts(std::span<const Range> ranges, std::mt19937_64& rng);
// One value per pair: normal with mean (low + high) / 2 and standard deviation (high - low) / 6.
[[nodiscard]] std::vector<double> gaussian_starts(std::span<const Range> ranges, std::mt19937_64& rng);

// The best walker: the highest mean log-probability over the kept steps, lowest index on ties.
[[nodiscard]] std::size_t best_walker(const LogProbs& kept);
// The stage-1 box: per free parameter, the 16th and 84th percentiles of `walker`'s kept values.
[[nodiscard]] std::vector<Range> stage1_box(const Chain& kept, std::size_t walker);

struct TwoStageOptions {
  std::filesystem::path settings = "data.json";
  std::filesystem::path step1 = "step1.h5";
  std::filesystem::path step2 = "step2.h5";
  bool progress = true;
  std::size_t max_threads = 0;  // the machine's cores (threads and pieces); 0: the pieces by its hardware
                                // concurrency, the threads by the processors this process may use
  // The settings object already read; when given, `settings` is not read.
  const nlohmann::json* settings_document = nullptr;
  // Continuing stopped runs: when set, each stage's store is written continuable for runs of this
  // fingerprint, and a store already there is continued from its resume point (chain_store.h) if
  // its fingerprint and seed are the run's, else refused (InputError naming it; nothing deleted).
  // A continued run gives the chains of one that never stopped.
  std::optional<std::string> resume_fingerprint = std::nullopt;
};

// What the uncertainty settings choose for the sampling.
struct PosteriorChoice {
  PosteriorMode mode = PosteriorMode::refine;
  std::optional<std::uint64_t> seed;           // recorded in both chain stores when given
  SamplerMoves moves = SamplerMoves::stretch;  // of both stages
};

struct TwoStageResult {
  std::vector<double> median;   // stage-2 median, theta order
  std::vector<Range> ranges;    // stage-1 ranges
  std::vector<Range> box;       // stage-1 box
  double stage1_seconds = 0.0;  // wall time of each stage's sampling
  double stage2_seconds = 0.0;
  std::size_t stage2_threads = 0;
  std::size_t stage2_burn_in = 0;             // stage-2 steps left out of the median
  std::vector<StageDiagnostics> diagnostics;  // stage 1, stage 2
  double log_prob_best = 0.0;                 // the highest log-probability among the kept stage-2 samples
  double log_evidence = 0.0;                  // the kept stage-2 samples' Gaussian estimate (evidence.h)
};

// Runs both stages and prints the stage-2 median on `console` as "[v1 v2 ...]".
[[nodiscard]] TwoStageResult run_two_stage(const FitProblem& problem, std::mt19937_64& rng, std::ostream& console,
                                           const TwoStageOptions& options = {}, const PosteriorChoice& choice = {});

// A random engine seeded from the operating system's entropy source.
[[nodiscard]] std::mt19937_64 seeded_engine();

}  // namespace cbfit
