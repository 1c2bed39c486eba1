#include "app/run_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>

#include "app/convention_report.h"
#include "fitting/convergence.h"
#include "fitting/evidence.h"
#include "fitting/fit_checks.h"
#include "fitting/search_ranges.h"
#include "fitting/stats.h"
#include "fitting/two_stage.h"
#include "inputs/figure_options.h"
#include "inputs/fit_options.h"
#include "inputs/input_file.h"
#include "inputs/settings.h"
#include "inputs/settings_keys.h"
#include "likelihood/likelihood.h"
#include "likelihood/model_error.h"
#include "model/model_session.h"
#include "model/resource_paths.h"
#include "plotting/chains_figure.h"
#include "results/best_fit.h"
#include "results/par_output.h"
#include "results/residuals.h"
#include "results/run_summary.h"
#include "results/sample_table.h"
#include "sampler/chain_store.h"
#include "util/errors.h"

namespace cbfit {
namespace {

struct SamplingReport {
  std::vector<double> median;
  BestFit best;
  std::size_t stage2_burn_in = 0;  // stage-2 steps left out of every summary
  SampleColumns table;             // the posterior sample table as written
  std::vector<StageDiagnostics> diagnostics;
  FitOptions options;
  std::uint64_t seed = 0;
  bool seed_drawn = false;
  nlohmann::json settings;  // as read when sampling began
  std::vector<BandFit> band_fit;
  nlohmann::ordered_json truth;  // the truth's place among the samples, or null
};

// The true values of the free parameters, in theta order, from the "truths" setting; a fixed
// parameter's truth has nothing to mark, a name that is no parameter of the run gets one warning
// line.
std::vector<std::optional<double>> free_truths(const FigureOptions& figures, const ParameterLayout& layout,
                                               const std::vector<std::string>& bands, WarningLog& warnings) {
  const std::vector<std::string> labels = free_names(layout, bands);
  std::vector<std::optional<double>> truths(labels.size());
  for (const auto& [name, value] : figures.truths) {
    const auto at = std::find(labels.begin(), labels.end(), name);
    const bool shared = std::find(kSharedNames.begin(), kSharedNames.end(), name) != kSharedNames.end();
    const bool third_light =
        std::any_of(bands.begin(), bands.end(), [&, &name = name](const std::string& b) { return name == b + "_l3"; });
    if (at != labels.end())
      truths[static_cast<std::size_t>(at - labels.begin())] = value;
    else if (!shared && !third_light)
      warnings.warn("truths", "warning: data.json: key \"truths\" names \"" + name +
                                  "\", which is not a parameter of this run; it is not marked");
  }
  return truths;
}

// The uncertainty options, checked before anything is sampled, and the surrogates' error terms
// when they are wanted (with one warning line for the bands that have none).
struct UncertaintySetup {
  FitOptions options;
  std::optional<ModelErrorTerms> model_error;
  std::optional<ModelErrorScaleSetting> model_error_scale;
  LogNormalPrior model_error_scale_prior;
  std::optional<JointModelError> joint_model_error;  // "joint_model_error": replaces model_error
};

// The factor shared by the bands of the shipped models, in the models' folder.
constexpr std::string_view kShippedJointFactor = "O_model/joint_error_factor.json";

// The model error shared by the bands, from the file "joint_model_error" names (full mode; it
// takes the place of the bands' own factors, times a fixed "model_error_scale" or 1). The bands'
// terms then do not separate, so fitted scales and Gibbs third-light steps are refused with it
// (marginal third lights integrate them out jointly).

std::optional<JointModelError> joint_setup(const std::vector<LightCurve>& curves, const std::vector<std::string>& bands,
                                           const RunSettings& settings, const UncertaintySetup& setup) {
  const auto it = settings.document.find("joint_model_error");
  if (it == settings.document.end()) return std::nullopt;
  const std::string place = key_place("data.json", "joint_model_error");
  // true: the factor made for the shipped models, beside them.
  const bool shipped = it->is_boolean() && it->get<bool>();
  if (!shipped && (!it->is_string() || it->get<std::string>().empty()))
    throw InputError(place + " must name a file or be true");
  if (setup.options.posterior != PosteriorMode::full) throw InputError(place + " needs \"posterior\": \"full\"");
  if (settings.error_scale || (setup.model_error_scale && setup.model_error_scale->fitted))
    throw InputError(place + " cannot be combined with \"error_scale\" or a fitted \"model_error_scale\"");
  const nlohmann::json third_light_steps = settings.document.value("third_light_steps", nlohmann::json("none"));
  if (third_light_steps == "gibbs")
    throw InputError(place + " cannot be combined with \"third_light_steps\": " + third_light_steps.dump());
  const double scale =
      setup.model_error_scale && setup.model_error_scale->fixed ? *setup.model_error_scale->fixed : 1.0;
  const std::string path = shipped ? resource_path(kShippedJointFactor) : it->get<std::string>();
  return build_joint_model_error(curves, bands, path, scale);
}

// How wide the surrogates' stated error is taken: full mode's fixed widening unless the settings
// fix another scale, or 1 when a scale per band is fitted.
double stated_factor_scale(const UncertaintySetup& setup) {
  if (setup.model_error_scale) return setup.model_error_scale->fitted ? 1.0 : *setup.model_error_scale->fixed;
  return setup.options.posterior == PosteriorMode::full ? kFullModeErrorScale : 1.0;
}

// "model_sigma" as the likelihood takes it: times a fixed "model_error_scale" (full mode's default
// widening leaves it as given).
std::map<std::string, double, std::less<>> widened_model_sigma(const UncertaintySetup& setup) {
  std::map<std::string, double, std::less<>> out = setup.options.model_sigma;
  if (setup.model_error_scale && setup.model_error_scale->fixed)
    for (auto& [band, sigma] : out) sigma *= *setup.model_error_scale->fixed;
  return out;
}

UncertaintySetup uncertainty_setup(const std::vector<LightCurve>& curves, const std::vector<ModelSession>& lc_sessions,
                                   const std::vector<std::string>& bands, const RunSettings& settings, bool error_scale,
                                   WarningLog& warnings) {
  UncertaintySetup setup;
  setup.options = read_fit_options(settings.document, bands);
  setup.model_error_scale = read_model_error_scale(settings.document);
  if (setup.model_error_scale && setup.model_error_scale->fitted)
    setup.model_error_scale_prior = LogNormalPrior{setup.model_error_scale->median, setup.model_error_scale->log_sd};
  if (!setup.options.model_error) return setup;
  setup.joint_model_error = joint_setup(curves, bands, settings, setup);
  const bool scalable = error_scale || (setup.model_error_scale && setup.model_error_scale->fitted);
  setup.model_error =
      build_model_error(curves, lc_sessions, bands, widened_model_sigma(setup), stated_factor_scale(setup), scalable);
  const auto& missing = setup.model_error->bands_without_error;
  if (!missing.empty()) {
    std::string names;
    for (const std::string& b : missing) names += (names.empty() ? "" : ", ") + b;
    warnings.warn("model_error", "warning: the surrogates' own error counts as 0 in band(s) " + names +
                                     ": their model files state none and \"model_sigma\" gives none");
  }
  return setup;
}

// Diagnostics of both stages: "convergence.csv", a warning line per doubtful stage on the error
// stream (in full mode by the rank diagnostics), and the traces figure "chains.png".
// Also describes both chain stores, and marks the true values in the figure when given.
void write_diagnostics(const TwoStageResult& sampling, const ParameterLayout& layout,
                       const std::vector<std::string>& bands, PosteriorMode mode,
                       std::span<const std::optional<double>> truths, WarningLog& warnings) {
  const std::vector<std::string> labels = free_names(layout, bands);
  const std::string mode_name = mode == PosteriorMode::full ? "full" : "refine";
  describe_chain_store("step1.h5", ChainDescription{labels, bands, kBurnIn, "1", mode_name});
  describe_chain_store("step2.h5", ChainDescription{labels, bands, sampling.stage2_burn_in, "2", mode_name});
  write_convergence("convergence.csv", sampling.diagnostics, labels);
  for (const StageDiagnostics& stage : sampling.diagnostics)
    if (const auto warning =
            mode == PosteriorMode::full ? rank_convergence_warning(stage, labels) : convergence_warning(stage, labels))
      warnings.warn("convergence", *warning);
  for (const StageDiagnostics& stage : sampling.diagnostics)
    if (const auto warning = stuck_walker_warning(stage)) warnings.warn("stuck_walkers", *warning);
  const Chain stage1 = read_chain("step1.h5");
  const Chain stage2 = read_chain("step2.h5");
  const LogProbs log_prob1 = read_log_prob("step1.h5");
  const LogProbs log_prob2 = read_log_prob("step2.h5");
  draw_chains_figure(TraceStage{&stage1, kBurnIn, &log_prob1}, TraceStage{&stage2, sampling.stage2_burn_in, &log_prob2},
                     labels, "chains.png", truths);
}

// "lc_residuals.png": the residuals at the best fit with the spread of the stage-2 models.
void write_residuals(const BestFit& best, const ParameterLayout& layout, const std::vector<LightCurve>& curves,
                     const std::vector<ModelSession>& lc_sessions, const std::vector<std::string>& bands,
                     std::size_t stage2_burn_in, std::span<const BandFit> fits) {
  const Chain chain = read_chain("step2.h5");
  const std::size_t kept_steps = chain.steps - std::min(stage2_burn_in, chain.steps);
  const std::size_t rows = kept_steps * chain.walkers;
  const std::span<const double> samples = std::span<const double>(chain.data).last(rows * chain.dim);
  const std::vector<ModelSpread> spreads =
      posterior_model_spread(samples, rows, chain.dim, layout, lc_sessions, best.models);
  write_residuals_figure(curves, bands, best.residuals, spreads, fits, "lc_residuals.png");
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
                                 const FitSessions& sessions, const std::vector<std::string>& bands,
                                 const std::vector<ThetaPrior>& priors, const UncertaintySetup& setup,
                                 std::mt19937_64& rng, std::uint64_t seed, const TwoStageOptions& options,
                                 std::ostream& console) {
  FitProblem problem{&layout, &curves, &sessions.light_curve, &bands, setup.model_error ? &*setup.model_error : nullptr,
                     &priors};
  if (layout.model_error_scale) problem.model_error_scale_prior = &setup.model_error_scale_prior;
  if (setup.joint_model_error) {
    problem.joint_model_error = &*setup.joint_model_error;
    problem.model_error = nullptr;
  }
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

// Where the truth's log-probability lies among the stage-2 samples kept after `burn_in`: nothing
// unless `truths` gives every free parameter but the fitted noise scales (error and model-error
// scales). Given them all, the truth is one position: "log_probability" is its log_prob, "rank"
// the fraction of samples whose stored log-probability is below it, "above_best" it less the
// largest. With scales missing ("scales": "paired"), each sample is compared with the truth at
// that sample's own scales (rank: the fraction of samples below their paired truth; above_best:
// the best paired truth less the best sample), and "log_probability" is the truth at the scales'
// medians over the samples. A truth outside the ranges has log_probability null and rank 0.
nlohmann::ordered_json truth_score(const FitProblem& problem, const std::vector<Range>& ranges,
                                   std::span<const std::optional<double>> truths, std::size_t burn_in) {
  const ParameterLayout& layout = *problem.layout;
  std::vector<bool> noise(truths.size(), false);
  for (std::size_t b = 0; b < layout.l3.size(); ++b) {
    if (layout.error_scale) noise[layout.error_scale_index(b)] = true;
    if (layout.model_error_scale) noise[layout.model_error_scale_index(b)] = true;
  }
  bool paired = false;
  for (std::size_t k = 0; k < truths.size(); ++k) {
    if (truths[k]) continue;
    if (!noise[k]) return nullptr;
    paired = true;
  }
  const Chain chain = read_chain("step2.h5");
  const LogProbs stored = read_log_prob("step2.h5");
  const std::size_t first = std::min(burn_in, chain.steps);
  const std::size_t count = (chain.steps - first) * chain.walkers, dim = chain.dim;
  if (count == 0 || dim != truths.size()) return nullptr;
  const std::span<const double> samples = std::span<const double>(chain.data).subspan(first * chain.walkers * dim);
  const std::span<const double> sample_lp = std::span<const double>(stored.data).subspan(first * chain.walkers, count);
  std::vector<double> base(dim);
  for (std::size_t k = 0; k < dim; ++k) base[k] = truths[k].value_or(0.0);
  const auto finite_or_null = [](double v) { return std::isfinite(v) ? nlohmann::ordered_json(v) : nullptr; };
  const double best_sample = *std::max_element(sample_lp.begin(), sample_lp.end());
  std::vector<double> truth_lp(paired ? count : 1);
  if (paired) {
    std::vector<double> positions(count * dim);
    for (std::size_t i = 0; i < count; ++i)
      for (std::size_t k = 0; k < dim; ++k) positions[i * dim + k] = truths[k] ? base[k] : samples[i * dim + k];
    LikelihoodWorkspace ws(problem, 256);
    log_prob_batch(positions, ranges, problem, ws, truth_lp);
    const std::vector<double> medians = column_medians(samples, count, dim);
    for (std::size_t k = 0; k < dim; ++k)
      if (!truths[k]) base[k] = medians[k];
  } else {
    truth_lp[0] = log_prob(base, ranges, problem);
  }
  std::size_t below = 0;
  for (std::size_t i = 0; i < count; ++i)
    if (sample_lp[i] < truth_lp[paired ? i : 0]) ++below;
  const double at_truth = paired ? log_prob(base, ranges, problem) : truth_lp[0];
  const double best_truth = *std::max_element(truth_lp.begin(), truth_lp.end());
  nlohmann::ordered_json out;
  out["log_probability"] = finite_or_null(at_truth);
  out["rank"] = static_cast<double>(below) / static_cast<double>(count);
  out["above_best"] = finite_or_null(best_truth - best_sample);
  out["scales"] = paired ? "paired" : "given";
  return out;
}

// Sampling, then the post-sampling sequence: the best-fit products at the stage-2 median and the
// posterior sample table with its corner plot.
SamplingReport sample_then_report(const ParameterLayout& layout, const std::vector<LightCurve>& given_curves,
                                  const std::vector<LightCurve>& opposite_curves, const FitSessions& sessions,
                                  const std::vector<std::string>& bands, const RunSettings& settings,
                                  std::ostream& console, WarningLog& warnings) {
  const std::vector<ModelSession>& lc_sessions = sessions.light_curve;
  const UncertaintySetup setup =
      uncertainty_setup(given_curves, lc_sessions, bands, settings, layout.error_scale, warnings);
  const std::vector<ThetaPrior> priors = theta_priors(settings, layout);
  const FigureOptions figures = read_figure_options(settings.document);
  const std::vector<std::optional<double>> truths = free_truths(figures, layout, bands, warnings);
  const bool resume = setting_resume(settings.document);
  if (resume && settings.both_conventions)
    throw InputError(key_place("data.json", "resume") +
                     " cannot be combined with \"both_conventions\": a run of both conventions starts afresh");
  TwoStageOptions options;
  options.settings_document = &settings.document;
  // A continued run without a "seed" of its own takes the one its stores were written with.
  std::optional<std::uint64_t> chosen_seed = setup.options.seed;
  if (!chosen_seed && resume && std::filesystem::is_regular_file(std::filesystem::symlink_status(options.step1))) {
    try {
      chosen_seed = read_seed(options.step1);
    } catch (const OutputError&) {  // NOLINT(bugprone-empty-catch): a damaged store is refused by the sampler
    }
  }
  const bool seed_drawn = !chosen_seed;
  const std::uint64_t seed = chosen_seed.value_or(drawn_seed());
  if (seed_drawn)
    warnings.stream() << "cbfit: seed " << seed << " (drawn; \"seed\": " << seed << " in data.json repeats this run)\n"
                      << std::flush;
  if (resume)
    options.resume_fingerprint = run_fingerprint(settings.document, given_curves, bands, layout, sessions, seed);
  std::mt19937_64 rng(seed);
  TwoStageResult sampling =
      sample_convention(layout, given_curves, sessions, bands, priors, setup, rng, seed, options, console);
  const std::vector<LightCurve>* curves_used = &given_curves;
  std::optional<UncertaintySetup> setup_used;  // the opposite convention's, when it won
  if (settings.both_conventions) {
    UncertaintySetup opposite_setup;
    opposite_setup.options = setup.options;
    opposite_setup.model_error_scale = setup.model_error_scale;
    opposite_setup.model_error_scale_prior = setup.model_error_scale_prior;
    opposite_setup.joint_model_error = joint_setup(opposite_curves, bands, settings, setup);
    if (setup.model_error) {
      opposite_setup.model_error =
          build_model_error(opposite_curves, lc_sessions, bands, widened_model_sigma(setup), stated_factor_scale(setup),
                            layout.error_scale || layout.model_error_scale);
    }
    TwoStageOptions opposite_options = options;
    opposite_options.step1 = kOppositeStep1;
    opposite_options.step2 = kOppositeStep2;
    TwoStageResult opposite = sample_convention(layout, opposite_curves, sessions, bands, priors, opposite_setup, rng,
                                                seed, opposite_options, console);
    const double p_given = probability_of_first(sampling.log_evidence, opposite.log_evidence);
    const bool given_wins = p_given >= 0.5;
    ConventionChoice report;
    report.solutions = {
        {settings.phase_shift, p_given, q_median(sampling, layout), sampling.log_evidence, sampling.log_prob_best},
        {!settings.phase_shift, 1.0 - p_given, q_median(opposite, layout), opposite.log_evidence,
         opposite.log_prob_best}};
    report.winner = given_wins ? 0 : 1;
    write_convention_file("convention.json", report);
    std::istringstream lines(convention_lines(report));
    for (std::string line; std::getline(lines, line);) {
      warnings.stream() << line << '\n' << std::flush;
      warnings.record("convention", line);
    }
    if (!given_wins) {
      swap_files(options.step1, kOppositeStep1);
      swap_files(options.step2, kOppositeStep2);
      sampling = std::move(opposite);
      curves_used = &opposite_curves;
      setup_used = std::move(opposite_setup);
    }
  }
  write_diagnostics(sampling, layout, bands, setup.options.posterior, truths, warnings);
  SamplingReport result;
  result.median = sampling.median;
  result.stage2_burn_in = sampling.stage2_burn_in;
  result.diagnostics = sampling.diagnostics;
  result.options = setup.options;
  result.seed = seed;
  result.seed_drawn = !setup.options.seed;
  result.settings = settings.document;
  {
    const UncertaintySetup& used = setup_used ? *setup_used : setup;
    FitProblem problem{&layout, curves_used, &lc_sessions, &bands, used.model_error ? &*used.model_error : nullptr,
                       &priors};
    if (layout.model_error_scale) problem.model_error_scale_prior = &used.model_error_scale_prior;
    if (used.joint_model_error) {
      problem.joint_model_error = &*used.joint_model_error;
      problem.model_error = nullptr;
    }
    result.truth = truth_score(problem, search_ranges(settings.document, layout), truths, sampling.stage2_burn_in);
  }
  const std::vector<LightCurve> moved = layout.phase_offset
                                            ? offset_curves(*curves_used, sampling.median[layout.phase_offset_index()])
                                            : std::vector<LightCurve>{};
  const std::vector<LightCurve>& compared = layout.phase_offset ? moved : *curves_used;
  result.best = write_best_fit(result.median, layout, compared, lc_sessions, sessions.luminosity, sessions.radius,
                               bands, ".", figures.vector_figures);
  result.band_fit = band_fits(compared, result.best.residuals, bands, layout);
  if (layout.error_scale)
    for (std::size_t b = 0; b < result.band_fit.size(); ++b)
      result.band_fit[b].error_scale = result.median[layout.error_scale_index(b)];
  if (layout.model_error_scale)
    for (std::size_t b = 0; b < result.band_fit.size(); ++b)
      result.band_fit[b].model_error_scale = result.median[layout.model_error_scale_index(b)];
  write_residuals(result.best, layout, compared, lc_sessions, bands, sampling.stage2_burn_in, result.band_fit);
  SampleTableFiles files;
  files.discard = sampling.stage2_burn_in;
  files.truths = truths;
  if (figures.vector_figures) files.corner_pdf = "step2_corner.pdf";
  result.table = write_sample_table(bands, layout, lc_sessions, sessions.luminosity, sessions.radius, files);
  return result;
}

// Metadata entries longer than this (tables such as the error factors) stay out of the summary.
constexpr std::size_t kMaxSummaryMetadataBytes = 1024;

// A model file's custom metadata: values that read as JSON as such, others as text.
nlohmann::ordered_json metadata_json(const ModelSession& session) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, text] : session.metadata_entries()) {
    if (text.size() > kMaxSummaryMetadataBytes) continue;
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(text, nullptr, false);
    out[key] = value.is_discarded() ? nlohmann::ordered_json(text) : std::move(value);
  }
  return out;
}

nlohmann::ordered_json models_json(const FitSessions& sessions, const std::vector<std::string>& bands) {
  nlohmann::ordered_json models;
  models["folder"] = (resource_dir() / "O_model").string();
  models["bands"] = nlohmann::ordered_json::object();
  for (std::size_t b = 0; b < bands.size(); ++b) {
    nlohmann::ordered_json entry;
    entry["light_curve"] = sessions.light_curve[b].file().filename().string();
    entry["luminosity"] = sessions.luminosity[b].file().filename().string();
    entry["metadata"] = metadata_json(sessions.light_curve[b]);
    models["bands"][bands[b]] = std::move(entry);
  }
  models["radius"] = sessions.radius.file().filename().string();
  return models;
}

// A file the run reads only for its summary: absent gives null, a damaged one a warning and null.
nlohmann::json summary_input(const std::filesystem::path& path, WarningLog& warnings) {
  try {
    return optional_json_file(path);
  } catch (const InputError& e) {
    warnings.warn("summary", std::string("warning: ") + e.what() + "; the summary leaves it out");
    return nullptr;
  }
}

// Every parameter (shared, l3 per band, then the phase offset and error scales when fitted) and every derived column of
// the sample table.
void summarise_columns(const SamplingReport& mcmc, const ParameterLayout& layout, const std::vector<std::string>& bands,
                       RunSummary& summary) {
  std::vector<std::pair<std::string, std::optional<double>>> slots;  // name, fixed value
  for (std::size_t i = 0; i < kSharedCount; ++i) slots.emplace_back(std::string(kSharedNames[i]), layout.shared[i]);
  for (std::size_t b = 0; b < bands.size(); ++b) slots.emplace_back(bands[b] + "_l3", layout.l3[b]);
  if (layout.phase_offset) slots.emplace_back("phase_offset", std::nullopt);
  if (layout.error_scale)
    for (std::size_t b = 0; b < bands.size(); ++b) slots.emplace_back(bands[b] + "_error_scale", std::nullopt);
  if (layout.model_error_scale && layout.model_error_scale_shared)
    slots.emplace_back("model_error_scale", std::nullopt);
  else if (layout.model_error_scale)
    for (std::size_t b = 0; b < bands.size(); ++b) slots.emplace_back(bands[b] + "_model_error_scale", std::nullopt);
  const std::vector<std::string> labels = free_names(layout, bands);
  const StageDiagnostics* stage2 = mcmc.diagnostics.size() > 1 ? &mcmc.diagnostics[1] : nullptr;
  const auto column_of = [&](const std::string& name) -> const std::vector<double>* {
    const auto at = std::find(mcmc.table.names.begin(), mcmc.table.names.end(), name);
    return at == mcmc.table.names.end() ? nullptr
                                        : &mcmc.table.values[static_cast<std::size_t>(at - mcmc.table.names.begin())];
  };
  for (const auto& [name, fixed] : slots) {
    ParameterSummary p;
    p.name = name;
    p.unit = parameter_unit(name);
    p.free = !fixed.has_value();
    if (fixed) {
      p.value = *fixed;
    } else {
      if (const std::vector<double>* column = column_of(name)) p.quantiles = column_quantiles(*column);
      p.value = p.quantiles ? p.quantiles->median : std::nan("");
      const auto at = std::find(labels.begin(), labels.end(), name);
      if (stage2 && at != labels.end()) {
        const auto k = static_cast<std::size_t>(at - labels.begin());
        p.tau = stage2->tau[k];
        if (k < stage2->rhat.size()) p.rhat = stage2->rhat[k];
        if (k < stage2->ess_bulk.size()) p.ess_bulk = stage2->ess_bulk[k];
        if (k < stage2->ess_tail.size()) p.ess_tail = stage2->ess_tail[k];
      }
    }
    summary.parameters.push_back(std::move(p));
  }
  for (std::size_t c = 0; c < mcmc.table.names.size(); ++c) {
    const std::string& name = mcmc.table.names[c];
    if (std::any_of(slots.begin(), slots.end(), [&](const auto& slot) { return slot.first == name; })) continue;
    ParameterSummary p;
    p.name = name;
    p.unit = parameter_unit(name);
    p.free = true;
    p.quantiles = column_quantiles(mcmc.table.values[c]);
    p.value = p.quantiles->median;
    summary.derived.push_back(std::move(p));
  }
}

void write_summary_file(const SamplingReport& mcmc, const ParameterLayout& layout, const FitSessions& sessions,
                        const std::vector<std::string>& bands, WarningLog& warnings) {
  RunSummary summary;
  summary.cbfit_version = CBFIT_VERSION;
  summary.models = models_json(sessions, bands);
  summary.settings = settings_with_defaults(mcmc.settings, mcmc.options, mcmc.seed);
  summary.bands = bands;
  summary.seed = mcmc.seed;
  summary.seed_drawn = mcmc.seed_drawn;
  summary.ephemeris = summary_input("ephemeris.json", warnings);
  // Only a run that leaves the convention open writes "convention.json": one left by an earlier
  // run says nothing about this one.
  const auto both = mcmc.settings.find("both_conventions");
  if (both != mcmc.settings.end() && json_truth(*both)) summary.convention = summary_input("convention.json", warnings);
  summarise_columns(mcmc, layout, bands, summary);
  summary.band_fit = mcmc.band_fit;
  summary.r2 = mcmc.best.r_squared;
  summary.truth = mcmc.truth;
  summary.warnings = warnings.entries();
  write_run_summary(summary, "summary.json");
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
                  const StartingValues& starting_values, const RunSettings& settings, std::ostream& console,
                  WarningLog& warnings, const std::vector<LightCurve>& opposite_curves) {
  const FitSessions sessions = open_sessions(bands);
  ParameterLayout layout = make_layout(starting_values.shared, starting_values.l3_by_band);
  // A parameter with a prior is free; the phase offset and the error scales follow the third lights.
  for (std::size_t i = 0; i < kSharedCount; ++i)
    if (settings.priors.contains(kSharedNames[i])) layout.shared[i].reset();
  layout.phase_offset = settings.phase_offset.has_value();
  layout.error_scale = settings.error_scale.has_value();
  if (const auto scale = read_model_error_scale(settings.document)) {
    layout.model_error_scale = scale->fitted;
    layout.model_error_scale_shared = scale->fitted && scale->shared;
  }
  check_before_sampling(layout, bands, sessions, settings.document);
  std::size_t observations = 0;
  for (const LightCurve& curve : curves) observations += curve.size();
  if (const auto warning = observation_count_warning(layout.free_count(), observations)) warnings.warn("fit", *warning);

  const SamplingReport mcmc =
      sample_then_report(layout, curves, opposite_curves, sessions, bands, settings, console, warnings);

  // The final values: medians of the stored stage-2 chain after its burn-in (none in refine mode).
  const Chain chain = read_chain("step2.h5");
  const std::size_t kept_steps = chain.steps - std::min(mcmc.stage2_burn_in, chain.steps);
  const std::vector<double> medians =
      column_medians(std::span<const double>(chain.data).last(kept_steps * chain.walkers * chain.dim),
                     kept_steps * chain.walkers, chain.dim);
  const FullParameters full = full_parameters(medians, layout);

  write_summary(mcmc.table, mcmc.best.r_squared, console);
  write_summary_file(mcmc, layout, sessions, bands, warnings);

  FitResult result;
  result.shared_values = full.shared_values;
  result.l3_values = full.l3_values;
  result.luminosities = mcmc.best.luminosities;
  result.r1r2pot = mcmc.best.r1r2pot;
  result.r_squared = mcmc.best.r_squared;
  return result;
}

std::vector<double> final_list(const FitResult& r) {
  std::vector<double> out(r.shared_values.begin(), r.shared_values.end());
  out.insert(out.end(), r.l3_values.begin(), r.l3_values.end());
  out.insert(out.end(), r.luminosities.begin(), r.luminosities.end());
  out.insert(out.end(), r.r1r2pot.begin(), r.r1r2pot.end());
  out.push_back(r.r_squared);
  return out;
}

}  // namespace cbfit
