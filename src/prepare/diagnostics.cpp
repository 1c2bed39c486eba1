/*
 * Chooses the period and epoch a band is folded with, then turns the prepared curve into the
 * ephemeris to store, report text and warnings. plan_ephemeris comes first: its settings drive the
 * preparation, and the same plan goes with the resulting PreparedCurve to the three functions
 * after it. Two optionals in the plan steer those: folder is set when the stored ephemeris is
 * taken, search when the periodogram ran, and the two are never set together. Warnings collect in
 * the caller's vector, while a clash of time systems is thrown.
 */
#include "prepare/diagnostics.h"

#include <algorithm>
#include <cmath>

#include "util/errors.h"
#include "util/number_text.h"

namespace cbfit::prepare {
namespace {

std::string band_list(const std::vector<std::string>& bands) {
  std::string s;
  for (const std::string& b : bands) s += (s.empty() ? "" : ", ") + b;
  return s;
}

}  // namespace

EphemerisPlan plan_ephemeris(const PrepareCommand& cmd, const TimeSeries& series,
                             const std::optional<Ephemeris>& folder, std::vector<std::string>& warnings) {
  EphemerisPlan plan;
  plan.settings = cmd.settings;
  // This must come before the flux conversion below, which reads the plan's flag and not the
  // command's.
  if (series.fluxes_only) plan.settings.magnitudes = false;
  if (folder && !cmd.new_ephemeris) {
    // The clash counts only when both sides name a system; "unknown" on either side lets the
    // folder's T0 through.
    if (folder->time_system != series.time_system && folder->time_system != "unknown" &&
        series.time_system != "unknown")
      throw InputError(series.source + ": the times are in " + series.time_system + ", but the folder's " +
                       kEphemerisFile + " has T0 in " + folder->time_system +
                       "; convert the times or pass --new-ephemeris");
    // With P = 2 and a stored error of 1e-5 the tolerance is 3e-5; without a stored error it is
    // 2e-6. A --period within it passes silently, though the folder's value is still the one used.
    const double tolerance = std::max(3.0 * folder->period_error.value_or(0.0), 1e-6 * folder->period);
    if (cmd.period_given && std::abs(cmd.settings.period - folder->period) > tolerance)
      warnings.push_back("--period " + number_text(cmd.settings.period) + " is not used: the folder's " +
                         kEphemerisFile + " holds P = " + number_text(folder->period) + " (from " +
                         band_list(folder->bands) + "); pass --new-ephemeris to replace it");
    plan.settings.period = folder->period;
    plan.settings.epoch = folder->t0;
    // With both refinements off, the preparation leaves the stored period and T0 untouched, so
    // phases stay comparable between bands.
    plan.settings.refine_epoch = false;
    plan.settings.refine_period = 0.0;
    plan.method = folder->method;
    plan.folder = folder;
    plan.bands = folder->bands;
    return plan;
  }
  if (folder && cmd.new_ephemeris) {
    std::vector<std::string> others;
    // The band being prepared is left out, so redoing a folder's only band with a new ephemeris
    // raises no warning.
    for (const std::string& b : folder->bands)
      if (b != cmd.band) others.push_back(b);
    if (!others.empty())
      warnings.push_back("a new " + std::string(kEphemerisFile) + " replaces the one that " + band_list(others) +
                         " were folded with; prepare them again so that every band shares it");
  }
  // The times need not be sorted, hence the search. This is only a starting epoch: the refinement
  // later moves it to the model's deepest minimum.
  const double first_time = series.time.empty() ? 0.0 : *std::min_element(series.time.begin(), series.time.end());
  if (!cmd.period_given) {
    std::vector<double> flux(series.value.size()), err(series.err.size());
    // The brightest magnitude becomes flux 1, and a point 2.5 mag fainter becomes 0.1. Errors
    // follow by the derivative, so 0.01 mag at flux 1 gives about 0.0092.
    const double reference = plan.settings.magnitudes && !series.value.empty()
                                 ? *std::min_element(series.value.begin(), series.value.end())
                                 : 0.0;
    for (std::size_t i = 0; i < flux.size(); ++i) {
      if (plan.settings.magnitudes) {
        flux[i] = std::pow(10.0, -0.4 * (series.value[i] - reference));
        err[i] = 0.4 * std::log(10.0) * flux[i] * series.err[i];
      } else {
        flux[i] = series.value[i];
        err[i] = series.err[i];
      }
    }
    PeriodSearchSettings search = cmd.search;
    // The search's order is capped at 8 even when the final fit may go higher: 12 becomes 8, while
    // 5 stays 5.
    search.max_order = std::min<std::size_t>(8, cmd.settings.max_order);
    plan.search = search_period(series.time, flux, err, search, series.source);
    const auto [lo, hi] = std::minmax_element(series.time.begin(), series.time.end());
    const double span = *hi - *lo;
    plan.settings.period = plan.search->period;
    plan.settings.epoch = first_time;
    plan.settings.refine_epoch = true;
    // Within a quarter of the periodogram peak's width, on the refinement's own grid.
    plan.settings.refine_period = std::clamp(0.5 * plan.search->period / span, 1e-7, 0.01);
    plan.method = "periodogram";
    return plan;
  }
  if (!cmd.epoch_given) {
    plan.settings.epoch = first_time;
    plan.settings.refine_epoch = true;
  }
  // Refining either quantity is enough for "refined"; "given" means that both were taken as they
  // stand.
  plan.method = plan.settings.refine_epoch || plan.settings.refine_period > 0.0 ? "refined" : "given";
  return plan;
}

Ephemeris final_ephemeris(const EphemerisPlan& plan, const PreparedCurve& prepared, const std::string& band,
                          const std::string& time_system) {
  if (plan.folder) {
    Ephemeris e = *plan.folder;
    // Only the band list may change; period, T0, errors and method stay as stored. Preparing the
    // same band twice adds its name once.
    if (std::find(e.bands.begin(), e.bands.end(), band) == e.bands.end()) e.bands.push_back(band);
    return e;
  }
  Ephemeris e;
  e.period = prepared.period;
  e.t0 = prepared.epoch;
  e.method = plan.method;
  e.time_system = time_system;
  // An error of 0 means that none was estimated, so the optional stays empty and the file gets
  // null instead of a false exact value.
  if (prepared.period_error > 0.0) e.period_error = prepared.period_error;
  if (prepared.epoch_error > 0.0) e.t0_error = prepared.epoch_error;
  e.bands = {band};
  return e;
}

std::string report_ephemeris(const EphemerisPlan& plan, const PreparedCurve& prepared, const Ephemeris& ephemeris) {
  std::string s;
  if (plan.search) {
    const PeriodSearch& p = *plan.search;
    s += "  period search: best peak at " + number_text(p.peak_period) + ", P = " + number_text(p.period) + " (" +
         p.reason + "), +- " + number_text(p.period_error) + " from the peak; " + std::to_string(p.frequencies) +
         " frequencies\n";
    if (p.runner_up_period > 0.0)
      s += "  period search: runner-up P = " + number_text(p.runner_up_period) + " (power " +
           fixed_text(p.runner_up_power, 3) + " of the best)\n";
  }
  if (plan.folder) {
    s += "  ephemeris: from " + std::string(kEphemerisFile) + " (" + plan.folder->method + ", bands " +
         band_list(plan.folder->bands) + "): P = " + number_text(ephemeris.period) +
         ", T0 = " + fixed_text(ephemeris.t0, 6) + "\n";
    // Nothing was refined on this path, so the lines below would have no change or error to
    // report.
    return s;
  }
  // plan.settings still holds the starting period: from 2.0 to a refined 2.0002 the relative
  // change is 0.0001.
  if (plan.settings.refine_period > 0.0)
    s += "  period refined: P = " + number_text(prepared.period) + " +- " + number_text(prepared.period_error) +
         " (relative change " + number_text((prepared.period - plan.settings.period) / plan.settings.period) + ")\n";
  if (plan.settings.refine_epoch)
    s += "  epoch refined: T0 = " + fixed_text(prepared.epoch, 6) + " +- " + number_text(prepared.epoch_error) +
         " (moved by " + fixed_text(prepared.epoch_shift_cycles, 5) + " cycles)\n";
  s += "  ephemeris: " + ephemeris.method + ", P = " + number_text(ephemeris.period) +
       ", T0 = " + fixed_text(ephemeris.t0, 6) + " (written to " + kEphemerisFile + ")\n";
  return s;
}

void append_curve_warnings(const PrepareCommand& cmd, const EphemerisPlan& plan, const TimeSeries& series,
                           const PreparedCurve& prepared, std::vector<std::string>& warnings) {
  (void)cmd;
  // A period the data would rather have doubled or halved, on the kept, cleaned points (not for
  // the periodogram's, which chose between them already).
  std::optional<std::string> multiple;
  if (!plan.search) {
    std::vector<double> t, f, e;
    // The prepared flux, err and rejected keep the input order, so index i pairs them with
    // series.time. prepared.curve is sorted by phase and perhaps binned, and could not be paired
    // this way.
    for (std::size_t i = 0; i < series.time.size(); ++i) {
      if (prepared.rejected[i]) continue;
      t.push_back(series.time[i]);
      f.push_back(prepared.flux[i]);
      e.push_back(prepared.err[i]);
    }
    multiple = period_multiple_warning(t, f, e, prepared.period, std::min<std::size_t>(8, plan.settings.max_order),
                                       kWarnReducedChiSquare);
  }
  // A fit without degrees of freedom reports 0 here and so raises no warning.
  const bool poor_fit = prepared.chi_square_reduced > kWarnReducedChiSquare;
  if (poor_fit)
    warnings.push_back(
        "the Fourier model's reduced chi^2 is " + fixed_text(prepared.chi_square_reduced, 2) + " (above " +
        fixed_text(kWarnReducedChiSquare, 1) +
        "): likely a wrong period (--refine-period, or no --period for a periodogram), mixed filters "
        "(--filter-column), offsets between nights or seasons (--segment-gap), or underestimated errors");
  if (multiple) warnings.push_back(*multiple);
  // The minima mean something only on a curve that fits at the right period.
  const double difference = std::abs(prepared.depth_primary - prepared.depth_secondary);
  // Depths 0.50 and 0.48 differ by 0.02, under 5% of 0.50 (0.025), and warn whatever the error.
  // Depths 0.50 and 0.40 warn only if the error exceeds about 0.033. Where the error could not be
  // formed it is 0, which leaves the first test alone.
  if (!poor_fit && !multiple &&
      (difference < kWarnDepthFraction * prepared.depth_primary || difference < 3.0 * prepared.depth_difference_error))
    warnings.push_back("the two minima differ in depth by only " + fixed_text(difference, 4) + " +- " +
                       fixed_text(prepared.depth_difference_error, 4) + " (depths " +
                       fixed_text(prepared.depth_primary, 4) + ", " + fixed_text(prepared.depth_secondary, 4) +
                       "), so which star is eclipsed at phase 0 is uncertain; keep \"both_conventions\": true in "
                       "data.json so that the fit weighs both");
  // The gap is measured on the kept points before binning and wraps around: phases that run from
  // 0.05 to 0.93 leave 0.12 across phase 0.
  if (prepared.largest_phase_gap > kWarnPhaseGap)
    warnings.push_back("the largest phase gap is " + fixed_text(prepared.largest_phase_gap, 3) + " cycles (above " +
                       fixed_text(kWarnPhaseGap, 1) +
                       "): the curve is not covered there; look at the figure and "
                       "consider more data");
  if (plan.search && plan.search->runner_up_period > 0.0 && plan.search->runner_up_power >= kWarnRunnerUpPower)
    warnings.push_back("the period search's runner-up, P = " + number_text(plan.search->runner_up_period) + ", has " +
                       fixed_text(plan.search->runner_up_power, 2) + " of the best peak's power, so P = " +
                       number_text(plan.search->period) + " is not certain; look at the figure, or give --period");
}

std::string star_name(const std::filesystem::path& star_dir) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(star_dir, ec).lexically_normal();
  if (ec) absolute = star_dir;
  std::string name = absolute.filename().string();
  // A path that ends in a separator has an empty last part: "stars/v1/" takes "v1" from its
  // parent. "." also ends up here, since its normalised absolute path keeps the trailing
  // separator.
  if (name.empty()) name = absolute.parent_path().filename().string();
  return name;
}

}  // namespace cbfit::prepare
