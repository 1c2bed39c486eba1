#pragma once
// Finding a contact binary's period, and checking a given one.
//
// The periodogram (Lomb-Scargle with a floating mean and 1/sigma^2 weights, or phase dispersion
// minimisation with 10 phase bins) is evaluated on a grid of frequencies 1/(5 T) apart (T the
// time span), over the peaks of periods min_period/2 .. max_period, and its best peak refined by
// golden section. A contact binary's light varies twice per orbit, so the best peak is usually
// at P/2. The rule between the peak's period p and 2p, on the points kept by a 5-sigma clip of a
// Fourier model folded at 2p:
//   - when the model at 2p beats the model at p by BIC (by more than 10): the two halves of the
//     2p fold differ (unequal minima or maxima), so P = 2p;
//   - else, when the model at p has its second harmonic stronger than its first (two minima per
//     cycle already): P = p;
//   - else (one wave per cycle: the two minima of a W UMa star are alike): P = 2p.
// The runner-up is the best peak outside the best one's width (2/T) and its 1/2 and 2 multiples,
// taken through the same doubling.
// Times in any unit (the periods are in it); values are fluxes. Value types, no I/O.
// Errors: InputError naming `source` when the span is zero or the grid would need more than
// kMaxPeriodogramWork point-frequency evaluations.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cbfit::prepare {

enum class PeriodogramMethod { lomb_scargle, phase_dispersion };

inline constexpr double kMaxPeriodogramWork = 4e9;

struct PeriodSearchSettings {
  double min_period = 0.1;  // the orbital periods considered, in the unit of the times
  double max_period = 2.0;
  PeriodogramMethod method = PeriodogramMethod::lomb_scargle;
  std::size_t max_order = 8;  // of the Fourier models of the rule
};

struct PeriodSearch {
  double period = 0.0;            // the orbital period chosen
  double peak_period = 0.0;       // 1 / the best peak's frequency
  bool doubled = false;           // period = 2 peak_period
  std::string reason;             // which branch of the rule chose it
  double period_error = 0.0;      // from the peak's width: P^2 sigma_f (scaled as P is)
  double runner_up_period = 0.0;  // 0 when there is none
  double runner_up_power = 0.0;   // its power over the best peak's (PDM: 1 - theta over the best's)
  std::size_t frequencies = 0;
};

[[nodiscard]] PeriodSearch search_period(std::span<const double> time, std::span<const double> flux,
                                         std::span<const double> err, const PeriodSearchSettings& settings,
                                         const std::string& source);

// The warning for a period the data would rather have doubled or halved (nullopt when they
// agree with it), by the BIC comparisons of the rule above on the given points (fluxes already
// cleaned of outliers). Doubling is proposed only when the model at 2P or at P reaches a reduced
// chi^2 of at most `acceptable` (a fold smeared by a period slightly off differs between its
// halves as well). One line, naming the period preferred.
[[nodiscard]] std::optional<std::string> period_multiple_warning(std::span<const double> time,
                                                                 std::span<const double> flux,
                                                                 std::span<const double> err, double period,
                                                                 std::size_t max_order, double acceptable);

}  // namespace cbfit::prepare
