#include "fitting/two_stage.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "fitting/evidence.h"
#include "fitting/fit_checks.h"
#include "fitting/marginal_third_lights.h"
#include "fitting/sampling_settings.h"
#include "fitting/stats.h"
#include "fitting/third_light_steps.h"
#include "inputs/settings.h"
#include "likelihood/pooled_log_prob.h"
#include "sampler/ensemble_sampler.h"
#include "sampler/stuck_walkers.h"
#include "sampler/thread_pool.h"
#include "util/cpu_budget.h"
#include "util/errors.h"
#include "util/number_text.h"

namespace cbfit {

std::vector<double> uniform_starts(std::span<const Range> ranges, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> out;
  out.reserve(ranges.size());
  for (const Range& r : ranges) out.push_back(r.low + u(rng) * (r.high - r.low));
  return out;
}

std::vector<double> gaussian_starts(std::span<const Range> ranges, std::mt19937_64& rng) {
  std::vector<double> out;
  out.reserve(ranges.size());
  for (const Range& r : ranges) {
    const double mean = (r.low + r.high) / 2.0;
    const double sd = (r.high - r.low) / 6.0;
    // A zero width gives exactly the midpoint.
    out.push_back(sd > 0.0 ? std::normal_distribution<double>(mean, sd)(rng) : mean);
  }
  return out;
}

std::size_t best_walker(const LogProbs& kept) {
  std::size_t best = 0;
  double best_mean = -std::numeric_limits<double>::infinity();
  for (std::size_t w = 0; w < kept.walkers; ++w) {
    double sum = 0.0;
    for (std::size_t s = 0; s < kept.steps; ++s) sum += kept.at(s, w);
    const double mean = sum / static_cast<double>(kept.steps);
    // The strict > leaves ties with the lower index. One kept step at minus infinity makes a
    // walker's mean minus infinity, so it loses to a walker whose mean is finite.
    if (w == 0 || mean > best_mean) {
      best = w;
      best_mean = mean;
    }
  }
  return best;
}

std::vector<Range> stage1_box(const Chain& kept, std::size_t walker) {
  std::vector<Range> box(kept.dim);
  std::vector<double> values(kept.steps);
  for (std::size_t k = 0; k < kept.dim; ++k) {
    for (std::size_t s = 0; s < kept.steps; ++s) values[s] = kept.at(s, walker, k);
    std::sort(values.begin(), values.end());
    const double m = median_sorted(values);
    const double p16 = percentile_sorted(values, 16.0);
    const double p84 = percentile_sorted(values, 84.0);
    // Equal to p16 and p84 up to rounding: for kept values 0, 1, ..., 100 the range is [16, 84].
    // Shortening the expressions can shift the last bits, and with them the stage-2 starts and
    // bounds.
    box[k] = Range{m - (m - p16), m + (p84 - m)};
  }
  return box;
}

std::size_t stage2_burn_in(PosteriorMode mode, std::size_t steps) noexcept {
  // Integer division: 1000 steps give 250, and fewer than 4 steps give no burn-in.
  return mode == PosteriorMode::full ? steps / kFullBurnInDivisor : 0;
}

std::vector<double> pooled_starts(const Chain& kept, const LogProbs& kept_log_prob, std::size_t count,
                                  std::mt19937_64& rng) {
  std::vector<std::size_t> finite;  // indices s * walkers + w
  for (std::size_t i = 0; i < kept_log_prob.data.size(); ++i)
    if (std::isfinite(kept_log_prob.data[i])) finite.push_back(i);
  if (finite.empty()) throw std::invalid_argument("pooled_starts: no stage-1 position has a finite log-probability");
  std::vector<double> starts;
  starts.reserve(count * kept.dim);
  const std::uint64_t range = finite.size();
  // This is 2^64 mod range. With range 10 it is 6: the draws 0 to 5 are repeated, which leaves a
  // multiple of 10 equally likely values for r % range.
  const std::uint64_t threshold = (0 - range) % range;  // rejection keeps the draw unbiased
  for (std::size_t w = 0; w < count; ++w) {
    std::uint64_t r = rng();
    while (r < threshold) r = rng();
    // With 4 walkers and 3 parameters, step 2 of walker 1 has index 9, and its position fills
    // data[27] to data[29].
    const std::size_t index = finite[static_cast<std::size_t>(r % range)];
    const auto first = kept.data.begin() + static_cast<std::ptrdiff_t>(index * kept.dim);
    starts.insert(starts.end(), first, first + static_cast<std::ptrdiff_t>(kept.dim));
  }
  return starts;
}

std::mt19937_64 seeded_engine() {
  std::random_device device;
  std::array<std::uint32_t, 8> words{};
  for (auto& w : words) w = device();
  std::seed_seq seq(words.begin(), words.end());
  return std::mt19937_64(seq);
}

namespace {

// How the jointly integrated third lights of a stage's stored steps were drawn (box_normal.h).
void print_joint_draws(std::ostream& console, const char* stage, const std::array<std::size_t, 3>& counts) {
  console << "stage " << stage << " third lights drawn: " << counts[0] << " in one band, " << counts[1]
          << " exactly by rejection, " << counts[2] << " by Gibbs sweeps\n";
}

// The positions of a half-step: the larger half of the ensemble.
std::size_t half_ensemble(std::size_t walkers) { return (walkers + 1) / 2; }

// log_prob_batch in the calling thread, on one workspace.
BatchLogProbFn make_log_prob(const FitProblem& problem, std::span<const Range> bounds, LikelihoodWorkspace& ws) {
  // The problem, the ranges behind the span and the workspace are referenced, not copied, so they
  // must outlive the sampler. The one shared workspace also ties the function to one call at a
  // time.
  return [&problem, bounds, &ws](std::span<const double> positions, std::span<double> out, std::size_t) {
    log_prob_batch(positions, bounds, problem, ws, out);
  };
}

std::vector<double> draw_starts(std::size_t walkers, std::span<const Range> ranges, std::mt19937_64& rng,
                                std::vector<double> (*draw)(std::span<const Range>, std::mt19937_64&)) {
  std::vector<double> starts;
  starts.reserve(walkers * ranges.size());
  for (std::size_t w = 0; w < walkers; ++w) {
    const std::vector<double> row = draw(ranges, rng);
    starts.insert(starts.end(), row.begin(), row.end());
  }
  return starts;
}

// The resume point of the store `path` when the run continues stored stages and the store holds
// steps to continue; nothing when it does not (no store, none of its steps recorded yet, or none
// after the first `stuck_until` steps, in which stuck walkers are moved: the stage then starts
// afresh, to the same chains). A store that is not this run's is refused, and left as it is.
std::optional<ResumePoint> resume_point_of(const std::filesystem::path& path, const TwoStageOptions& options,
                                           std::size_t walkers, std::size_t dim, std::size_t steps,
                                           std::optional<std::uint64_t> seed, std::size_t stuck_until) {
  if (!options.resume_fingerprint) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::nullopt;
  const auto refuse = [&path](const std::string& why) {
    throw InputError(path.string() + ": this chain store cannot be continued (\"resume\" is on): " + why +
                     "; nothing was deleted. Move it away, or drop \"resume\", to start afresh");
  };
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) refuse("it is not a regular file");
  std::optional<ResumePoint> point = read_resume_point(path);
  if (!point) refuse("it was written by a run without \"resume\"");
  if (point->fingerprint != *options.resume_fingerprint || point->seed != seed || point->chain.walkers != walkers ||
      point->chain.dim != dim || point->iteration > steps)
    refuse("it was written by a run of other inputs, settings or seed");
  if (point->iteration == 0 || point->iteration <= stuck_until) return std::nullopt;
  return point;
}

// A stage's store: reopened at its resume point, or created anew (continuable when resuming).
ChainStore stage_store(const std::filesystem::path& path, const std::optional<ResumePoint>& point, std::size_t walkers,
                       std::size_t dim, const TwoStageOptions& options, std::optional<std::uint64_t> seed) {
  if (point) return ChainStore::reopen(path, *point);
  ChainStore store = ChainStore::reset(path, walkers, dim);
  if (seed) store.set_seed(*seed);
  if (options.resume_fingerprint) store.enable_resume(*options.resume_fingerprint);
  return store;
}

// The generator's state at a resume point.
void restore_generator(std::mt19937_64& rng, const ResumePoint& point, const std::filesystem::path& path) {
  std::istringstream state(point.generator);
  std::mt19937_64 restored;
  state >> restored;
  if (!state)
    throw OutputError("chain store '" + path.string() + "': the generator state of its resume point is damaged");
  rng = restored;
}

// The ensemble after the last step of a resume point (walker-major positions).
std::vector<double> last_positions(const ResumePoint& point) {
  const std::size_t row = point.chain.walkers * point.chain.dim;
  return {point.chain.data.end() - static_cast<std::ptrdiff_t>(row), point.chain.data.end()};
}

}  // namespace

TwoStageResult run_two_stage(const FitProblem& problem, std::mt19937_64& rng, std::ostream& console,
                             const TwoStageOptions& options, const PosteriorChoice& choice) {
  nlohmann::json read_here;
  if (options.settings_document == nullptr) read_here = read_settings(options.settings);
  const nlohmann::json& settings = options.settings_document != nullptr ? *options.settings_document : read_here;
  Stage1Settings checked = read_stage1_settings(settings, *problem.layout, options.step1);
  const StageSettings stage1 = checked.stage;
  const std::optional<std::size_t> thread_cap = checked.thread_cap;
  TwoStageResult result;
  result.ranges = std::move(checked.ranges);
  const std::size_t dim = result.ranges.size();
  const MoveMixture moves = sampler_moves(choice.moves, *problem.layout);
  // The stage-2 counts too, so that no key is found wrong after a whole stage 1.
  const StageSettings stage2 = read_stage2_settings(settings, dim, options.step2);
  const std::size_t tempering_levels = read_tempering_levels(settings, choice.mode);
  // The hotter levels of a tempered stage 1 are kept in no store.
  if (options.resume_fingerprint && tempering_levels > 1)
    throw InputError(key_place("data.json", "resume") +
                     " cannot be combined with \"tempering\" (its hotter levels "
                     "are kept in no chain store)");
  const ThirdLightMode third_lights = read_third_light_steps(settings, choice.mode);
  const bool third_light_steps = third_lights == ThirdLightMode::gibbs;
  // With the free third lights integrated out, both samplers move over theta without them and
  // record every step completed with drawn l3's (marginal_third_lights.h).
  const bool marginal = third_lights == ThirdLightMode::marginal;
  // The integral takes the error terms fixed per fit.
  if (marginal && problem.layout->model_error_scale)
    throw InputError(key_place("data.json", "third_light_steps") +
                     " \"marginal\" cannot be combined with a fitted \"model_error_scale\"");
  if (marginal && MarginalThirdLights(problem, result.ranges, 1).reduced_dim() == 0)
    throw InputError(key_place("data.json", "third_light_steps") +
                     " \"marginal\" needs a free parameter besides the third lights");

  // Stage 1: the configured ranges, in the calling thread.
  Chain stage1_pool;  // full mode: stage 1 after its burn-in, the source of the stage-2 starts
  LogProbs stage1_pool_log_prob;
  {
    // Full mode moves stuck walkers during the burn-in, from state the stores do not keep: a stage
    // continues only from a point after it (before, it starts again, to the same chains).
    const std::size_t stuck_until = choice.mode == PosteriorMode::full ? kBurnIn : 0;
    const std::optional<ResumePoint> point =
        resume_point_of(options.step1, options, stage1.walkers, dim, stage1.steps, choice.seed, stuck_until);
    std::vector<double> starts;
    if (point) {
      restore_generator(rng, *point, options.step1);
      starts = last_positions(*point);
    } else {
      starts = draw_starts(stage1.walkers, result.ranges, rng, uniform_starts);
      check_model_outputs_at_starts(problem, starts, dim);
    }
    ChainStore store = stage_store(options.step1, point, stage1.walkers, dim, options, choice.seed);
    LikelihoodWorkspace ws(problem, half_ensemble(stage1.walkers));  // every level's half-steps in turn
    std::optional<MarginalThirdLights> integrated;
    if (marginal) {
      integrated.emplace(problem, result.ranges, half_ensemble(stage1.walkers));
      if (!point) integrated->check_third_light_law(starts);
      starts = integrated->reduce(starts);
    }
    const std::size_t sampled_dim = marginal ? integrated->reduced_dim() : dim;
    EnsembleSampler sampler =
        marginal
            ? EnsembleSampler(stage1.walkers, sampled_dim, integrated->log_prob_fn(), &store, integrated->completion())
            : EnsembleSampler(stage1.walkers, dim, make_log_prob(problem, result.ranges, ws), &store);
    sampler.set_moves(moves);
    if (stuck_until > 0) sampler.set_stuck_walker_rule(stuck_until);
    if (tempering_levels > 1) sampler.set_temperature_ladder(geometric_ladder(tempering_levels, sampled_dim));
    if (options.resume_fingerprint) sampler.keep_generator_state(&rng);
    if (point) sampler.restore(*point);
    const std::size_t steps_left = stage1.steps - sampler.iteration();
    if (third_light_steps)
      sampler.set_conditional_update(
          std::make_shared<ThirdLightSteps>(problem, result.ranges, half_ensemble(stage1.walkers)));
    const auto t0 = std::chrono::steady_clock::now();
    if (steps_left > 0) sampler.run_mcmc(starts, steps_left, rng, options.progress);
    result.stage1_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (marginal && problem.joint_model_error != nullptr) print_joint_draws(console, "1", integrated->draw_counts());
    require_finite_log_prob(sampler.get_log_prob(0), "stage 1", options.step1);
    const LogProbs kept_log_prob = sampler.get_log_prob(kBurnIn);
    const Chain kept = sampler.get_chain(kBurnIn);
    const std::size_t best = best_walker(kept_log_prob);
    result.box = stage1_box(kept, best);
    result.diagnostics.push_back(diagnose_stage("1", kept, kBurnIn, sampler.acceptance_fraction()));
    if (choice.mode == PosteriorMode::full) {
      result.diagnostics.back().walkers_moved = sampler.walkers_moved();
      result.diagnostics.back().stuck_walkers = count_stuck_walkers(kept_log_prob);
    }
    if (choice.mode == PosteriorMode::full) {
      stage1_pool = kept;
      stage1_pool_log_prob = kept_log_prob;
    }
  }

  // Stage 2 on the pool: inside the stage-1 box, or over the whole ranges in full mode.
  const bool full = choice.mode == PosteriorMode::full;
  const std::span<const Range> bounds =
      full ? std::span<const Range>(result.ranges) : std::span<const Range>(result.box);
  result.stage2_burn_in = stage2_burn_in(choice.mode, stage2.steps);
  std::vector<double> flat;
  {
    std::vector<double> starts = full ? pooled_starts(stage1_pool, stage1_pool_log_prob, stage2.walkers, rng)
                                      : draw_starts(stage2.walkers, result.box, rng, gaussian_starts);
    const std::optional<ResumePoint> point = resume_point_of(options.step2, options, stage2.walkers, dim, stage2.steps,
                                                             choice.seed, full ? result.stage2_burn_in : 0);
    if (point) restore_generator(rng, *point, options.step2);
    ChainStore store = stage_store(options.step2, point, stage2.walkers, dim, options, choice.seed);
    const std::size_t hardware =
        options.max_threads ? options.max_threads : std::max<std::size_t>(1, std::thread::hardware_concurrency());
    // Threads by the processors this process may use (affinity mask, cgroup quota), which may be
    // fewer than the machine has; the pieces below stay cut by the machine's cores.
    const std::size_t usable = options.max_threads ? options.max_threads : usable_cpu_count();
    const std::size_t threads = std::min({stage2.walkers, usable, thread_cap.value_or(usable)});
    // The pool shares each half-step's model runs, cut into pieces by the machine's cores and not
    // by the threads, so that the chains do not depend on the number of threads.
    ThreadPool pool(threads);  // joined when this block ends, also by an error
    PooledLogProb pooled(problem, bounds, half_ensemble(stage2.walkers), hardware, pool);
    std::optional<MarginalThirdLights> integrated;
    std::vector<double> resumed;
    if (point) resumed = last_positions(*point);
    if (marginal) {
      integrated.emplace(problem, bounds, half_ensemble(stage2.walkers), &pool, hardware);
      starts = integrated->reduce(starts);
      if (point) resumed = integrated->reduce(resumed);
    }
    EnsembleSampler sampler =
        marginal ? EnsembleSampler(stage2.walkers, integrated->reduced_dim(), integrated->log_prob_fn(), &store,
                                   integrated->completion())
                 : EnsembleSampler(stage2.walkers, dim,
                                   BatchLogProbFn([&pooled](std::span<const double> positions, std::span<double> out,
                                                            std::size_t) { pooled(positions, out); }),
                                   &store);
    sampler.set_moves(moves);
    if (full) sampler.set_stuck_walker_rule(result.stage2_burn_in);
    if (options.resume_fingerprint) sampler.keep_generator_state(&rng);
    if (point) sampler.restore(*point);
    const std::size_t steps_left = stage2.steps - sampler.iteration();
    if (third_light_steps)
      sampler.set_conditional_update(
          std::make_shared<ThirdLightSteps>(problem, bounds, half_ensemble(stage2.walkers), &pool));
    const auto t0 = std::chrono::steady_clock::now();
    if (steps_left > 0) sampler.run_mcmc(point ? resumed : starts, steps_left, rng, options.progress);
    result.stage2_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    result.stage2_threads = threads;
    if (marginal && problem.joint_model_error != nullptr) print_joint_draws(console, "2", integrated->draw_counts());
    require_finite_log_prob(sampler.get_log_prob(0), "stage 2", options.step2);
    flat = sampler.get_flat_chain(result.stage2_burn_in);
    const LogProbs kept_log_prob = sampler.get_log_prob(result.stage2_burn_in);
    const GaussianEvidence evidence = gaussian_evidence(flat, kept_log_prob.data, dim);
    result.log_prob_best = evidence.log_prob_best;
    result.log_evidence = evidence.log_evidence;
    result.diagnostics.push_back(diagnose_stage("2", sampler.get_chain(result.stage2_burn_in), result.stage2_burn_in,
                                                sampler.acceptance_fraction()));
    if (full) {
      result.diagnostics.back().walkers_moved = sampler.walkers_moved();
      result.diagnostics.back().stuck_walkers = count_stuck_walkers(sampler.get_log_prob(result.stage2_burn_in));
    }
  }
  result.median = column_medians(flat, flat.size() / dim, dim);

  console << bracketed_list(result.median, " ") << '\n' << std::flush;
  return result;
}

}  // namespace cbfit
