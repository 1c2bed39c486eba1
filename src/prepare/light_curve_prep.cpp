#include "prepare/light_curve_prep.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <span>
#include <stdexcept>

#include "prepare/golden_section.h"
#include "util/errors.h"
#include "util/number_text.h"

namespace cbfit::prepare {
namespace {

// A round may take back a point rejected earlier, so the rejected set could alternate for ever
// without a cap.
constexpr std::size_t kMaxClipRounds = 20;
constexpr std::size_t kMaxPeriodSteps = 50000;  // trial periods on each side of the given one

// Takes a copy because nth_element reorders it; the values must not be empty. For an even count
// the lower middle is the largest value left of the upper one: 4, 1, 3, 2 gives upper 3, lower 2
// and median 2.5.
double median_of(std::vector<double> values) {
  const std::size_t n = values.size();
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n / 2), values.end());
  const double upper = values[n / 2];
  if (n % 2 == 1) return upper;
  return (*std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n / 2)) + upper) / 2.0;
}

struct Subset {
  std::vector<double> phase, flux, err;
};

// The four vectors run in parallel and must be equally long; the order of the points is kept.
Subset kept_points(const std::vector<double>& phase, const std::vector<double>& flux, const std::vector<double>& err,
                   const std::vector<bool>& rejected) {
  Subset s;
  for (std::size_t i = 0; i < phase.size(); ++i) {
    if (rejected[i]) continue;
    s.phase.push_back(phase[i]);
    s.flux.push_back(flux[i]);
    s.err.push_back(err[i]);
  }
  return s;
}

std::string too_few(const std::string& source, std::size_t n, const char* when) {
  return source + ": " + std::to_string(n) + " points " + when + ", but at least " + std::to_string(kMinPoints) +
         " are needed to fold and model a light curve";
}

// The kept points with their segment factors divided out.
Subset corrected_kept(const std::vector<double>& phase, const std::vector<double>& flux, const std::vector<double>& err,
                      const std::vector<bool>& rejected, const std::vector<std::size_t>& segment,
                      const std::vector<double>& factor) {
  Subset s;
  for (std::size_t i = 0; i < phase.size(); ++i) {
    if (rejected[i]) continue;
    const double f = segment.empty() ? 1.0 : factor[segment[i]];
    s.phase.push_back(phase[i]);
    s.flux.push_back(flux[i] / f);
    s.err.push_back(err[i] / f);
  }
  return s;
}

// Needs at least one phase. Phases 0.1, 0.4 and 0.9 have gaps of 0.3 and 0.5, and 0.2 across phase
// 0, so the result is 0.5.
double largest_gap(std::vector<double> phases) {
  std::sort(phases.begin(), phases.end());
  double gap = phases.front() + 1.0 - phases.back();  // across phase 0
  for (std::size_t i = 1; i < phases.size(); ++i) gap = std::max(gap, phases[i] - phases[i - 1]);
  return gap;
}

}  // namespace

double fold_phase(double time, double period, double epoch) noexcept {
  const double cycles = (time - epoch) / period;
  // Using floor rather than truncation keeps times before the epoch in range: time 9, epoch 10 and
  // period 4 give -0.25 cycles and phase 0.75.
  const double phase = cycles - std::floor(cycles);
  return phase >= 1.0 ? 0.0 : phase;  // rounding can carry a value just below 1 up to 1
}

void split_segments_at_gaps(TimeSeries& series, double gap) {
  if (!(gap > 0.0)) throw std::invalid_argument("split_segments_at_gaps: the gap must be positive");
  const std::size_t n = series.time.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return series.time[a] < series.time[b]; });
  // Runs of points without a longer gap, in time order.
  std::vector<std::vector<std::size_t>> runs;
  for (std::size_t k = 0; k < n; ++k) {
    if (runs.empty() || series.time[order[k]] - series.time[order[k - 1]] > gap) runs.emplace_back();
    runs.back().push_back(order[k]);
  }
  std::vector<std::vector<std::size_t>> merged;
  for (auto& run : runs) {
    if (!merged.empty() && (run.size() < kMinSegmentPoints || merged.back().size() < kMinSegmentPoints))
      merged.back().insert(merged.back().end(), run.begin(), run.end());
    else
      merged.push_back(std::move(run));
  }
  series.segment.assign(n, 0);
  series.segment_names.clear();
  for (std::size_t s = 0; s < merged.size(); ++s) {
    series.segment_names.push_back(std::to_string(s + 1));
    for (std::size_t i : merged[s]) series.segment[i] = s;
  }
}

namespace {

void check_settings(const PrepareSettings& settings) {
  if (!(settings.period > 0.0) || !std::isfinite(settings.period))
    throw std::invalid_argument("prepare_light_curve: the period must be positive");
  if (!(settings.clip_sigma > 0.0)) throw std::invalid_argument("prepare_light_curve: the clip must be positive");
  if (settings.max_order < 1) throw std::invalid_argument("prepare_light_curve: the highest order must be at least 1");
}

void check_points(const TimeSeries& series, const PrepareSettings& settings) {
  const std::size_t n = series.time.size();
  if (series.value.size() != n || series.err.size() != n)
    throw std::invalid_argument("prepare_light_curve: columns of unequal length");
  if (!series.segment.empty() && series.segment.size() != n)
    throw std::invalid_argument("prepare_light_curve: segments of unequal length");
  if (n < kMinPoints) throw InputError(too_few(series.source, n, "read"));
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(series.time[i]) || !std::isfinite(series.value[i])) {
      const std::string where = series.line.size() == n ? " line " + std::to_string(series.line[i]) : "";
      throw InputError(series.source + ":" + where + ": the time and the value must be finite numbers");
    }
    if (!(series.err[i] > 0.0) || !std::isfinite(series.err[i])) {
      const std::string where = series.line.size() == n ? " line " + std::to_string(series.line[i]) : "";
      throw InputError(series.source + ":" + where + ": the error must be a positive number");
    }
  }
  // Bins the points cannot fill fail before anything is allocated for them.
  if (settings.bins > 0 && settings.bins > n / kMinBinPoints)
    throw InputError("option --bins: " + std::to_string(settings.bins) + " bins cannot be filled by " +
                     std::to_string(n) + " points (a bin needs " + std::to_string(kMinBinPoints) + "); use at most " +
                     std::to_string(n / kMinBinPoints));
}

// Folds the times into out.phase and brings magnitudes to flux in out.flux, out.err. Returns the
// reference magnitude (the brightest value) for magnitudes, else 0.
double fold_to_flux(const TimeSeries& series, const PrepareSettings& settings, PreparedCurve& out) {
  const std::size_t n = series.time.size();
  out.phase.resize(n);
  out.flux.resize(n);
  out.err.resize(n);
  const double reference = settings.magnitudes ? *std::min_element(series.value.begin(), series.value.end()) : 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    out.phase[i] = fold_phase(series.time[i], settings.period, settings.epoch);
    if (settings.magnitudes) {
      out.flux[i] = std::pow(10.0, -0.4 * (series.value[i] - reference));
      out.err[i] = 0.4 * std::log(10.0) * out.flux[i] * series.err[i];
    } else {
      out.flux[i] = series.value[i];
      out.err[i] = series.err[i];
    }
  }
  return reference;
}

// The segment with the most points: it keeps its level.
std::size_t largest_segment(const TimeSeries& series, std::size_t segment_count) {
  if (segment_count <= 1) return 0;
  std::vector<std::size_t> counts(segment_count, 0);
  for (std::size_t s : series.segment) ++counts[s];
  return static_cast<std::size_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
}

// The model of the points in `out` (its phase, flux, err and rejected), with the segments' flux
// factors fitted by turns, and the outlier rejection around it. Holds references to its arguments.
class SegmentedFitter {
 public:
  SegmentedFitter(const TimeSeries& series, const PrepareSettings& settings, PreparedCurve& out)
      : series_(series),
        settings_(settings),
        out_(out),
        segment_count_(series.segment.empty() ? 1 : series.segment_names.size()),
        factor_(segment_count_, 1.0),
        reference_segment_(largest_segment(series, segment_count_)) {}

  std::size_t segment_count() const { return segment_count_; }
  const std::vector<double>& factor() const { return factor_; }
  // The factor of input point i (1 without segments).
  double factor_of(std::size_t i) const { return segment_count_ == 1 ? 1.0 : factor_[series_.segment[i]]; }

  // The series through the kept points, the segments' factors refitted until they settle.
  SeriesFit fit_kept() {
    SeriesFit fit = fit_corrected();
    if (segment_count_ == 1) return fit;
    for (int turn = 0; turn < 100; ++turn) {
      std::vector<double> next = unnormalised_factors(fit);
      const double ref = next[reference_segment_];
      double change = 0.0;
      for (std::size_t s = 0; s < segment_count_; ++s) {
        next[s] /= ref;
        change = std::max(change, std::abs(next[s] - factor_[s]));
      }
      factor_ = std::move(next);
      fit = fit_corrected();
      if (change < 1e-10) break;
    }
    return fit;
  }

  // Fits, rejects the outliers and refits until the kept set no longer changes.
  SeriesFit clip_and_fit() {
    SeriesFit result = fit_kept();
    for (out_.clip_rounds = 1; out_.clip_rounds <= kMaxClipRounds; ++out_.clip_rounds) {
      std::vector<bool> rejected = outliers(result);
      if (rejected == out_.rejected) break;
      out_.rejected = std::move(rejected);
      result = fit_kept();
    }
    out_.clip_rounds = std::min(out_.clip_rounds, kMaxClipRounds);
    return result;
  }

 private:
  SeriesFit fit_subset(const Subset& kept) const {
    if (kept.phase.size() < kMinPoints)
      throw InputError(too_few(series_.source, kept.phase.size(), "left after outlier rejection"));
    try {
      return fit_series_by_bic(kept.phase, kept.flux, kept.err, settings_.max_order);
    } catch (const std::invalid_argument&) {
      throw InputError(
          series_.source +
          ": the folded points cover too few distinct phases to fit a periodic model (is the period right?)");
    }
  }

  SeriesFit fit_corrected() const {
    return fit_subset(corrected_kept(out_.phase, out_.flux, out_.err, out_.rejected, series_.segment, factor_));
  }

  // Each segment's least-squares factor against the model, before the reference segment's is
  // divided out; a segment with too few kept points fails.
  std::vector<double> unnormalised_factors(const SeriesFit& fit) const {
    const std::size_t n = series_.time.size();
    std::vector<double> num(segment_count_, 0.0), den(segment_count_, 0.0);
    std::vector<std::size_t> count(segment_count_, 0);
    for (std::size_t i = 0; i < n; ++i) {
      if (out_.rejected[i]) continue;
      const double model = fit.series(out_.phase[i]);
      const double w = 1.0 / (out_.err[i] * out_.err[i]);
      num[series_.segment[i]] += w * out_.flux[i] * model;
      den[series_.segment[i]] += w * model * model;
      ++count[series_.segment[i]];
    }
    for (std::size_t s = 0; s < segment_count_; ++s)
      if (count[s] < kMinSegmentPoints)
        throw InputError(series_.source + ": segment \"" + series_.segment_names[s] + "\" has " +
                         std::to_string(count[s]) + " kept points, but its own zero point needs at least " +
                         std::to_string(kMinSegmentPoints));
    std::vector<double> next(segment_count_);
    for (std::size_t s = 0; s < segment_count_; ++s) next[s] = num[s] / den[s];
    return next;
  }

  // The points further than clip_sigma robust scatters from the median residual; sets
  // out.robust_scatter.
  std::vector<bool> outliers(const SeriesFit& result) {
    const std::size_t n = series_.time.size();
    std::vector<double> z(n), z_kept;
    for (std::size_t i = 0; i < n; ++i) {
      const double f = segment_count_ == 1 ? 1.0 : factor_[series_.segment[i]];
      z[i] = (out_.flux[i] / f - result.series(out_.phase[i])) / (out_.err[i] / f);
      if (!out_.rejected[i]) z_kept.push_back(z[i]);
    }
    const double centre = median_of(z_kept);
    for (double& v : z_kept) v = std::abs(v - centre);
    out_.robust_scatter = 1.4826 * median_of(z_kept);
    std::vector<bool> rejected(n);
    for (std::size_t i = 0; i < n; ++i)
      rejected[i] = out_.robust_scatter > 0.0 && std::abs(z[i] - centre) > settings_.clip_sigma * out_.robust_scatter;
    return rejected;
  }

  const TimeSeries& series_;
  const PrepareSettings& settings_;
  PreparedCurve& out_;
  std::size_t segment_count_;
  std::vector<double> factor_;
  std::size_t reference_segment_;
};

// chi^2 of the series (its order held) through the kept, corrected points folded at a trial period.
class PeriodChiSquare {
 public:
  PeriodChiSquare(const TimeSeries& series, const PreparedCurve& out, const SegmentedFitter& fitter, double epoch,
                  std::size_t order)
      : epoch_(epoch), order_(order) {
    for (std::size_t i = 0; i < series.time.size(); ++i) {
      if (out.rejected[i]) continue;
      const double f = fitter.factor_of(i);
      times_.push_back(series.time[i]);
      flux_.push_back(out.flux[i] / f);
      err_.push_back(out.err[i] / f);
    }
    phases_.resize(times_.size());
  }

  double operator()(double period) {
    for (std::size_t i = 0; i < times_.size(); ++i) phases_[i] = fold_phase(times_[i], period, epoch_);
    try {
      return fit_series_by_bic(phases_, flux_, err_, order_, order_).chi_square;
    } catch (const std::invalid_argument&) {
      return std::numeric_limits<double>::infinity();  // a period that stacks the points on few phases
    }
  }

  double span() const {
    const auto [t_min, t_max] = std::minmax_element(times_.begin(), times_.end());
    return *t_max - *t_min;
  }
  std::size_t point_count() const { return times_.size(); }
  std::size_t order() const { return order_; }

 private:
  std::vector<double> times_, flux_, err_, phases_;
  double epoch_;
  std::size_t order_;
};

// Trial periods on each side of the given one; too many fail naming --refine-period.
std::size_t period_grid_steps(const TimeSeries& series, const PrepareSettings& settings, double span, double step) {
  const double half_width = settings.refine_period * settings.period;
  // Compared as a ratio first: a huge span/period ratio must not reach the integer conversion.
  const double step_ratio = std::ceil(half_width / step);
  if (!(step_ratio <= static_cast<double>(kMaxPeriodSteps)))
    throw InputError(series.source + ": a period search of +-" + number_text(settings.refine_period) +
                     " over a time span of " + number_text(span) + " needs " + number_text(2 * step_ratio + 1) +
                     " trial periods, more than " + std::to_string(2 * kMaxPeriodSteps + 1) +
                     "; narrow it (option --refine-period) or check the times");
  return static_cast<std::size_t>(step_ratio);
}

struct GridBest {
  double period, chi;
};

GridBest best_grid_period(PeriodChiSquare& chi_square_at, double period, std::size_t steps, double step) {
  double best_period = period, best_chi = chi_square_at(period);
  for (std::size_t k = 1; k <= steps; ++k)
    for (const double sign : {-1.0, 1.0}) {
      const double trial = period + sign * static_cast<double>(k) * step;
      if (!(trial > 0.0)) continue;
      const double chi = chi_square_at(trial);
      if (chi < best_chi) {
        best_chi = chi;
        best_period = trial;
      }
    }
  return {best_period, best_chi};
}

// 1 sigma: where chi^2 rises by the reduced chi^2 (the errors scaled to the scatter), from the
// curvature over +-h, h a tenth of the grid step.
double period_error_from_curvature(PeriodChiSquare& chi_square_at, double period, double step) {
  const double h = 0.1 * step;
  const double centre_chi = chi_square_at(period);
  const double curvature = (chi_square_at(period + h) - 2.0 * centre_chi + chi_square_at(period - h)) / (h * h);
  const double dof =
      static_cast<double>(chi_square_at.point_count()) - static_cast<double>(2 * chi_square_at.order() + 2);
  const double scale = dof > 0 ? std::max(1.0, centre_chi / dof) : 1.0;
  return curvature > 0.0 ? std::sqrt(2.0 * scale / curvature) : 0.0;
}

// The period of least chi^2 of the model (its order held) over the kept points, searched on a grid
// whose steps drift the phases by 0.005 cycles across the time span, then by golden section
// between the grid neighbours of the best grid point. Sets out.period and out.period_error,
// refolds and returns the refitted series.
SeriesFit refine_period(const TimeSeries& series, const PrepareSettings& settings, SegmentedFitter& fitter,
                        const SeriesFit& fit, PreparedCurve& out) {
  PeriodChiSquare chi_square_at(series, out, fitter, settings.epoch, fit.series.order());
  const double span = chi_square_at.span();
  const double step = span > 0.0 ? 0.005 * settings.period * settings.period / span : settings.period;
  const std::size_t steps = period_grid_steps(series, settings, span, step);
  const auto [best_period, best_chi] = best_grid_period(chi_square_at, settings.period, steps, step);
  const double refined = golden_section_minimum(chi_square_at, best_period - step, best_period + step, 60);
  const double refined_chi = chi_square_at(refined);
  out.period = refined_chi < best_chi ? refined : best_period;
  out.period_error = period_error_from_curvature(chi_square_at, out.period, step);
  for (std::size_t i = 0; i < series.time.size(); ++i)
    out.phase[i] = fold_phase(series.time[i], out.period, settings.epoch);
  return fitter.clip_and_fit();
}

// Moves the deepest minimum of the model to phase 0: the epoch and the phases follow.
void shift_epoch_to_minimum(const PrepareSettings& settings, const SeriesFit& fit, PreparedCurve& out) {
  double shift = fit.series.phase_of_minimum();
  if (shift > 0.5) shift -= 1.0;
  out.epoch_shift_cycles = shift;
  out.epoch = settings.epoch + shift * out.period;
  for (double& p : out.phase) {
    p -= shift;
    p -= std::floor(p);
    if (p >= 1.0) p = 0.0;
  }
}

// Normalises the fluxes to the model's maximum, the segments' factors divided out first, and
// fills the fit's summary. Returns the kept, normalised points.
Subset normalise(const TimeSeries& series, const PrepareSettings& settings, double reference,
                 const SegmentedFitter& fitter, const SeriesFit& fit, PreparedCurve& out) {
  const std::size_t n = series.time.size();
  const std::size_t segment_count = fitter.segment_count();
  const std::vector<double>& factor = fitter.factor();
  out.max_flux = fit.series(fit.series.phase_of_maximum());
  if (!(out.max_flux > 0.0))
    throw InputError(series.source + ": the model's maximum flux is not positive, so the curve cannot be normalised");
  if (settings.magnitudes) out.max_magnitude = reference - 2.5 * std::log10(out.max_flux);
  for (std::size_t i = 0; i < n; ++i) {
    const double f = segment_count == 1 ? 1.0 : factor[series.segment[i]];
    out.flux[i] /= f * out.max_flux;
    out.err[i] /= f * out.max_flux;
  }
  if (segment_count > 1) {
    for (std::size_t s = 0; s < segment_count; ++s) out.segments.push_back({series.segment_names[s], 0, factor[s]});
    for (std::size_t i = 0; i < n; ++i)
      if (!out.rejected[i]) ++out.segments[series.segment[i]].points;
  }
  out.model = fit.series.scaled(1.0 / out.max_flux);
  out.rejected_count = static_cast<std::size_t>(std::count(out.rejected.begin(), out.rejected.end(), true));
  Subset kept = kept_points(out.phase, out.flux, out.err, out.rejected);
  const double dof = static_cast<double>(kept.phase.size()) - static_cast<double>(fit.series.parameter_count()) -
                     static_cast<double>(segment_count - 1);
  out.chi_square_reduced = dof > 0 ? fit.chi_square / dof : 0.0;
  out.largest_phase_gap = largest_gap(kept.phase);
  return kept;
}

// The primary minimum of the normalised model, the secondary as the lowest point 0.25 to 0.75
// cycles away, and their depths.
void find_minima(PreparedCurve& out) {
  out.phase_primary = out.model.phase_of_minimum();
  double best = std::numeric_limits<double>::infinity();
  for (int k = 0; k <= 2000; ++k) {
    const double p = out.phase_primary + 0.25 + 0.5 * k / 2000.0;
    const double v = out.model(p);
    if (v < best) {
      best = v;
      out.phase_secondary = p - std::floor(p);
    }
  }
  out.depth_primary = 1.0 - out.model(out.phase_primary);
  out.depth_secondary = 1.0 - out.model(out.phase_secondary);
}

// The refined epoch's error: the primary minimum's phase error from the slope's variance over the
// curvature, and the period's error carried from the kept points' mean time.
void set_epoch_error(const TimeSeries& series, const std::vector<double>& cov, std::size_t p, PreparedCurve& out) {
  const std::size_t n = series.time.size();
  // Slope basis at the minimum: d/dphase of cos, sin (2 pi j phase).
  std::vector<double> slope(p, 0.0);
  double curvature = 0.0;
  const auto& c = out.model.coefficients();
  for (std::size_t j = 1; 2 * j < p; ++j) {
    const double w = 2.0 * std::numbers::pi * static_cast<double>(j);
    const double angle = w * out.phase_primary;
    slope[2 * j - 1] = -w * std::sin(angle);
    slope[2 * j] = w * std::cos(angle);
    curvature += -w * w * (c[2 * j - 1] * std::cos(angle) + c[2 * j] * std::sin(angle));
  }
  double slope_var = 0.0;
  for (std::size_t a = 0; a < p; ++a)
    for (std::size_t b = 0; b < p; ++b) slope_var += slope[a] * cov[a * p + b] * slope[b];
  if (curvature > 0.0) {
    const double phase_error = std::sqrt(std::max(0.0, slope_var) * std::max(1.0, out.chi_square_reduced)) / curvature;
    double mean_time = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (!out.rejected[i]) {
        mean_time += series.time[i];
        ++count;
      }
    mean_time /= static_cast<double>(std::max<std::size_t>(1, count));
    const double cycles = (out.epoch - mean_time) / out.period;
    out.epoch_error = std::hypot(out.period * phase_error, cycles * out.period_error);
  }
}

// The error of the minima's depth difference from the coefficients' covariance, and with epoch
// refinement the epoch's error; 0 where the covariance cannot be formed.
void set_minima_errors(const TimeSeries& series, const PrepareSettings& settings, const Subset& kept,
                       PreparedCurve& out) {
  try {
    const std::size_t order = out.model.order();
    const std::vector<double> cov = coefficient_covariance(kept.phase, kept.err, order);
    const std::vector<double> b1 = series_basis(out.phase_primary, order),
                              b2 = series_basis(out.phase_secondary, order);
    const std::size_t p = b1.size();
    double var = 0.0;
    for (std::size_t a = 0; a < p; ++a)
      for (std::size_t b = 0; b < p; ++b) var += (b1[a] - b2[a]) * cov[a * p + b] * (b1[b] - b2[b]);
    out.depth_difference_error = std::sqrt(std::max(0.0, var) * std::max(1.0, out.chi_square_reduced));
    if (settings.refine_epoch) set_epoch_error(series, cov, p, out);
  } catch (const std::invalid_argument&) {
    out.depth_difference_error = 0.0;
  }
}

// One bin's row from its points m (indices into kept); false for a bin with too few points.
bool add_bin_row(const Subset& kept, std::span<const std::size_t> m, LightCurve& curve) {
  if (m.size() < kMinBinPoints) return false;
  const double count = static_cast<double>(m.size());
  double sum_phase = 0.0, sum_flux = 0.0;
  for (std::size_t i : m) {
    sum_phase += kept.phase[i];
    sum_flux += kept.flux[i];
  }
  const double mean_flux = sum_flux / count;
  double sum_sq = 0.0;
  for (std::size_t i : m) sum_sq += (kept.flux[i] - mean_flux) * (kept.flux[i] - mean_flux);
  curve.phase.push_back(sum_phase / count);
  curve.flux.push_back(mean_flux);
  double scatter = std::sqrt(sum_sq / (count - 1.0));
  if (scatter == 0.0) {  // identical fluxes: fall back on the points' own errors
    for (std::size_t i : m) scatter += kept.err[i] / count;
  }
  curve.err.push_back(scatter / std::sqrt(count));
  return true;
}

// The kept points summarised in `bins` bins of phase; counts the dropped bins in bins_dropped.
void bin_kept(const Subset& kept, std::size_t bins, LightCurve& curve, std::size_t& bins_dropped) {
  if (bins > kept.phase.size() / kMinBinPoints)
    throw InputError("option --bins: " + std::to_string(bins) + " bins cannot be filled by the " +
                     std::to_string(kept.phase.size()) + " kept points (a bin needs " + std::to_string(kMinBinPoints) +
                     "); use at most " + std::to_string(kept.phase.size() / kMinBinPoints));
  // Points ordered by bin, then each bin's run summarised: memory in proportion to the points.
  std::vector<std::size_t> bin_of(kept.phase.size()), order(kept.phase.size());
  for (std::size_t i = 0; i < kept.phase.size(); ++i)
    bin_of[i] = std::min(bins - 1, static_cast<std::size_t>(kept.phase[i] * static_cast<double>(bins)));
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return bin_of[a] < bin_of[b]; });
  std::size_t filled = 0;
  for (std::size_t start = 0; start < order.size();) {
    std::size_t end = start;
    while (end < order.size() && bin_of[order[end]] == bin_of[order[start]]) ++end;
    ++filled;
    const std::span<const std::size_t> m(order.data() + start, end - start);
    start = end;
    if (!add_bin_row(kept, m, curve)) ++bins_dropped;
  }
  bins_dropped += bins - filled;  // bins without a single point
  if (curve.size() < kMinPoints)
    throw InputError("option --bins: of " + std::to_string(bins) + " bins only " + std::to_string(curve.size()) +
                     " hold at least " + std::to_string(kMinBinPoints) + " points, but a band needs " +
                     std::to_string(kMinPoints) + " rows; choose fewer bins or no binning");
}

// Sorted as cbfit sorts: phase, then flux, then err.
void sort_as_cbfit_reads(LightCurve& curve) {
  std::vector<std::size_t> order(curve.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&curve](std::size_t a, std::size_t b) {
    if (curve.phase[a] != curve.phase[b]) return curve.phase[a] < curve.phase[b];
    if (curve.flux[a] != curve.flux[b]) return curve.flux[a] < curve.flux[b];
    return curve.err[a] < curve.err[b];
  });
  // Permuted one column at a time, so that only one column's copy exists at once.
  for (std::vector<double>* column : {&curve.phase, &curve.flux, &curve.err}) {
    std::vector<double> permuted(column->size());
    for (std::size_t k = 0; k < order.size(); ++k) permuted[k] = (*column)[order[k]];
    *column = std::move(permuted);
  }
}

}  // namespace

PreparedCurve prepare_light_curve(const TimeSeries& series, const PrepareSettings& settings) {
  check_settings(settings);
  check_points(series, settings);
  PreparedCurve out;
  out.epoch = settings.epoch;
  out.segment = series.segment;
  // 1-2. Fold, and bring magnitudes to flux.
  const double reference = fold_to_flux(series, settings, out);
  // 3-4. Model (with the segments' factors) and outlier rejection until the kept set settles.
  out.rejected.assign(series.time.size(), false);
  SegmentedFitter fitter(series, settings, out);
  SeriesFit fit = fitter.clip_and_fit();
  // Optional period refinement.
  out.period = settings.period;
  if (settings.refine_period > 0.0) fit = refine_period(series, settings, fitter, fit, out);
  // 5. Epoch refinement: the deepest minimum of the model moves to phase 0.
  if (settings.refine_epoch) {
    shift_epoch_to_minimum(settings, fit, out);
    fit = fitter.fit_kept();
  }
  // 6. Normalisation to the model's maximum.
  Subset kept = normalise(series, settings, reference, fitter, fit, out);
  // The two minima and the error of their depth difference.
  find_minima(out);
  set_minima_errors(series, settings, kept, out);
  // 7. The table cbfit reads: the kept points, or their bins.
  LightCurve& curve = out.curve;
  if (settings.bins == 0) {
    curve.phase = std::move(kept.phase);
    curve.flux = std::move(kept.flux);
    curve.err = std::move(kept.err);
  } else {
    bin_kept(kept, settings.bins, curve, out.bins_dropped);
  }
  sort_as_cbfit_reads(curve);
  return out;
}

}  // namespace cbfit::prepare
