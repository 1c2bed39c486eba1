#pragma once
// Convergence diagnostics of an ensemble run, computed as the Python ensemble sampler emcee
// (3.x, emcee.autocorr) computes them, so that figures agree with its get_autocorr_time on the
// same stored chain:
//   - the normalised autocorrelation function of one walker's series, through a zero-padded FFT
//     of length 2 * next power of two >= steps;
//   - per parameter, the mean of that function over the walkers, f; tau_j = 2 * sum_{i<=j} f_i - 1;
//     the integrated autocorrelation time is tau_M at the first M with M >= c * tau_M (Sokal's
//     automatic window, c = 5), or the last tau_j when there is none (Goodman & Weare 2010).
// A series that never changes has no defined time: NaN.
// Pure functions of their arguments; safe on any thread. Sizes that disagree:
// std::invalid_argument.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sampler/chain_store.h"

namespace cbfit {

inline constexpr double kAutocorrWindow = 5.0;     // c of the automatic window
inline constexpr double kEnoughTausPerRun = 50.0;  // fewer steps per tau than this: warn
inline constexpr double kLowAcceptance = 0.15;     // a healthy mean acceptance lies within
inline constexpr double kHighAcceptance = 0.7;

// The normalised autocorrelation function of `series` (its first value is 1), one value per step.
[[nodiscard]] std::vector<double> autocorr_function(std::span<const double> series);

// The integrated autocorrelation time, in steps, of every parameter of `chain`. A long chain's
// parameters are shared with one helper thread where the machine has a second core (same values).
[[nodiscard]] std::vector<double> integrated_time(const Chain& chain, double c = kAutocorrWindow);

// The quantile function of the standard normal distribution (Wichura's AS 241): -inf at 0, +inf
// at 1, NaN outside [0, 1].
[[nodiscard]] double normal_quantile(double p);

// The rank-normalised diagnostics of Vehtari, Gelman, Simpson, Carpenter and Buerkner (2021), as
// ArviZ computes them (rhat(method="rank"), ess(method="bulk"), ess(method="tail")), each walker
// one chain: per parameter the split R-hat (the larger of the bulk and the folded, tail, one),
// the bulk effective sample size (of the rank-normalised split chains) and the tail effective
// sample size (the smaller of those of the indicators of the 5 % and 95 % quantiles), in draws
// over all walkers. Fewer than 4 steps, or a parameter that never changes: NaN.
struct RankDiagnostics {
  std::vector<double> rhat;
  std::vector<double> ess_bulk;
  std::vector<double> ess_tail;
};
[[nodiscard]] RankDiagnostics rank_diagnostics(const Chain& chain);

// A stage is converged by the rank diagnostics when every parameter has a split R-hat below
// kMostRhat and bulk and tail sample sizes of at least kLeastRankEss (Vehtari et al. 2021).
inline constexpr double kMostRhat = 1.01;
inline constexpr double kLeastRankEss = 400.0;

// The diagnostics of one stage, over the steps kept after its burn-in.
struct StageDiagnostics {
  std::string stage;        // "1" or "2"
  std::size_t burn_in = 0;  // steps discarded before the figures
  std::size_t steps = 0;    // steps kept
  std::size_t walkers = 0;
  double acceptance = 0.0;  // mean over walkers of the accepted fraction of all steps
  std::vector<double> tau;  // per free parameter, in steps
  // Per free parameter (rank_diagnostics); empty when not computed.
  std::vector<double> rhat;
  std::vector<double> ess_bulk;
  std::vector<double> ess_tail;
  // Walkers moved to others' positions during the burn-in, and walkers stuck after it
  // (stuck_walkers.h); 0 where the stage does not look for them.
  std::size_t walkers_moved = 0;
  std::size_t stuck_walkers = 0;
  [[nodiscard]] double steps_per_tau(std::size_t k) const { return static_cast<double>(steps) / tau[k]; }
  [[nodiscard]] double effective_samples(std::size_t k) const { return static_cast<double>(steps * walkers) / tau[k]; }
};

// `kept` is the stage's chain after `burn_in` steps; `acceptance` one fraction per walker.
[[nodiscard]] StageDiagnostics diagnose_stage(std::string stage, const Chain& kept, std::size_t burn_in,
                                              std::span<const double> acceptance);

// Writes "convergence.csv": header "stage,parameter,burn_in,steps,acceptance_fraction,tau,
// steps_per_tau,effective_samples,rhat,ess_bulk,ess_tail", one row per stage and free parameter
// (`labels` in theta order); an undefined tau leaves its three fields empty, and an undefined or
// missing rank figure its field. OutputError naming the file.
void write_convergence(const std::filesystem::path& path, std::span<const StageDiagnostics> stages,
                       std::span<const std::string> labels);

// One line for the error stream when the stage ran fewer than kEnoughTausPerRun autocorrelation
// times of its slowest parameter, or its mean acceptance lies outside [0.15, 0.7]; else nothing.
[[nodiscard]] std::optional<std::string> convergence_warning(const StageDiagnostics& stage,
                                                             std::span<const std::string> labels);

// The warning of the full-posterior mode, by the rank diagnostics: one line for the error stream
// when the largest split R-hat is not below kMostRhat or the smallest bulk or tail effective
// sample size lies below kLeastRankEss (naming the worst parameter of each), else nothing.
[[nodiscard]] std::optional<std::string> rank_convergence_warning(const StageDiagnostics& stage,
                                                                  std::span<const std::string> labels);

// One line for the error stream when walkers of the stage stayed stuck after its burn-in, else
// nothing.
[[nodiscard]] std::optional<std::string> stuck_walker_warning(const StageDiagnostics& stage);

}  // namespace cbfit
