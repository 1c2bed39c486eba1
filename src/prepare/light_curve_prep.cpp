#include "prepare/light_curve_prep.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <span>
#include <stdexcept>

#include "util/errors.h"
#include "util/number_text.h"

namespace cbfit::prepare {
namespace {

constexpr std::size_t kMaxClipRounds = 20;
constexpr std::size_t kMaxPeriodSteps = 50000;  // trial periods on each side of the given one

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

double largest_gap(std::vector<double> phases) {
  std::sort(phases.begin(), phases.end());
  double gap = phases.front() + 1.0 - phases.back();  // across phase 0
  for (std::size_t i = 1; i < phases.size(); ++i) gap = std::max(gap, phases[i] - phases[i - 1]);
  return gap;
}

}  // namespace

double fold_phase(double time, double period, double epoch) noexcept {
  const double cycles = (time - epoch) / period;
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

PreparedCurve prepare_light_curve(const TimeSeries& series, const PrepareSettings& settings) {
  if (!(settings.period > 0.0) || !std::isfinite(settings.period))
    throw std::invalid_argument("prepare_light_curve: the period must be positive");
  if (!(settings.clip_sigma > 0.0)) throw std::invalid_argument("prepare_light_curve: the clip must be positive");
  if (settings.max_order < 1) throw std::invalid_argument("prepare_light_curve: the highest order must be at least 1");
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
                     std::to_string(n) + " points (a bin needs " + std::to_string(kMinBinPoints) +
                     "); use at most " + std::to_string(n / kMinBinPoints));

  PreparedCurve out;
  out.epoch = settings.epoch;
  out.segment = series.segment;
  const std::size_t segment_count = series.segment.empty() ? 1 : series.segment_names.size();
  std::vector<double> factor(segment_count, 1.0);
  // 1-2. Fold, and bring magnitudes to flux.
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

  // 3-4. Model (with the segments' factors) and outlier rejection until the kept set settles.
  out.rejected.assign(n, false);
  auto series_fit = [&](const Subset& kept) {
    if (kept.phase.size() < kMinPoints) throw InputError(too_few(series.source, kept.phase.size(), "left after outlier rejection"));
    try {
      return fit_series_by_bic(kept.phase, kept.flux, kept.err, settings.max_order);
    } catch (const std::invalid_argument&) {
      throw InputError(series.source + ": the folded points cover too few distinct phases to fit a periodic model (is the period right?)");
    }
  };
  // The segment with the most points keeps its level; the others' factors follow by turns.
  std::size_t reference_segment = 0;
  if (segment_count > 1) {
    std::vector<std::size_t> counts(segment_count, 0);
    for (std::size_t s : series.segment) ++counts[s];
    reference_segment = static_cast<std::size_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
  }
  auto fit_kept = [&] {
    SeriesFit fit = series_fit(corrected_kept(out.phase, out.flux, out.err, out.rejected, series.segment, factor));
    if (segment_count == 1) return fit;
    for (int turn = 0; turn < 100; ++turn) {
      std::vector<double> num(segment_count, 0.0), den(segment_count, 0.0);
      std::vector<std::size_t> count(segment_count, 0);
      for (std::size_t i = 0; i < n; ++i) {
        if (out.rejected[i]) continue;
        const double model = fit.series(out.phase[i]);
        const double w = 1.0 / (out.err[i] * out.err[i]);
        num[series.segment[i]] += w * out.flux[i] * model;
        den[series.segment[i]] += w * model * model;
        ++count[series.segment[i]];
      }
      for (std::size_t s = 0; s < segment_count; ++s)
        if (count[s] < kMinSegmentPoints)
          throw InputError(series.source + ": segment \"" + series.segment_names[s] + "\" has " + std::to_string(count[s]) +
                           " kept points, but its own zero point needs at least " + std::to_string(kMinSegmentPoints));
      std::vector<double> next(segment_count);
      for (std::size_t s = 0; s < segment_count; ++s) next[s] = num[s] / den[s];
      const double ref = next[reference_segment];
      double change = 0.0;
      for (std::size_t s = 0; s < segment_count; ++s) {
        next[s] /= ref;
        change = std::max(change, std::abs(next[s] - factor[s]));
      }
      factor = std::move(next);
      fit = series_fit(corrected_kept(out.phase, out.flux, out.err, out.rejected, series.segment, factor));
      if (change < 1e-10) break;
    }
    return fit;
  };
  auto clip_and_fit = [&] {
    SeriesFit result = fit_kept();
    for (out.clip_rounds = 1; out.clip_rounds <= kMaxClipRounds; ++out.clip_rounds) {
      std::vector<double> z(n), z_kept;
      for (std::size_t i = 0; i < n; ++i) {
        const double f = segment_count == 1 ? 1.0 : factor[series.segment[i]];
        z[i] = (out.flux[i] / f - result.series(out.phase[i])) / (out.err[i] / f);
        if (!out.rejected[i]) z_kept.push_back(z[i]);
      }
      const double centre = median_of(z_kept);
      for (double& v : z_kept) v = std::abs(v - centre);
      out.robust_scatter = 1.4826 * median_of(z_kept);
      std::vector<bool> rejected(n);
      for (std::size_t i = 0; i < n; ++i)
        rejected[i] = out.robust_scatter > 0.0 && std::abs(z[i] - centre) > settings.clip_sigma * out.robust_scatter;
      if (rejected == out.rejected) break;
      out.rejected = std::move(rejected);
      result = fit_kept();
    }
    out.clip_rounds = std::min(out.clip_rounds, kMaxClipRounds);
    return result;
  };
  SeriesFit fit = clip_and_fit();

  // Optional period refinement: the period of least chi^2 of the model (its order held) over the
  // kept points, searched on a grid whose steps drift the phases by 0.005 cycles across the time
  // span, then by golden section between the grid neighbours of the best grid point.
  out.period = settings.period;
  if (settings.refine_period > 0.0) {
    std::vector<double> times, flux, err;
    for (std::size_t i = 0; i < n; ++i) {
      if (out.rejected[i]) continue;
      const double f = segment_count == 1 ? 1.0 : factor[series.segment[i]];
      times.push_back(series.time[i]);
      flux.push_back(out.flux[i] / f);
      err.push_back(out.err[i] / f);
    }
    const auto [t_min, t_max] = std::minmax_element(times.begin(), times.end());
    const double span = *t_max - *t_min;
    const std::size_t order = fit.series.order();
    std::vector<double> phases(times.size());
    auto chi_square_at = [&](double period) {
      for (std::size_t i = 0; i < times.size(); ++i) phases[i] = fold_phase(times[i], period, settings.epoch);
      try {
        return fit_series_by_bic(phases, flux, err, order, order).chi_square;
      } catch (const std::invalid_argument&) {
        return std::numeric_limits<double>::infinity();  // a period that stacks the points on few phases
      }
    };
    const double step = span > 0.0 ? 0.005 * settings.period * settings.period / span : settings.period;
    const double half_width = settings.refine_period * settings.period;
    // Compared as a ratio first: a huge span/period ratio must not reach the integer conversion.
    const double step_ratio = std::ceil(half_width / step);
    if (!(step_ratio <= static_cast<double>(kMaxPeriodSteps)))
      throw InputError(series.source + ": a period search of +-" + number_text(settings.refine_period) +
                       " over a time span of " + number_text(span) + " needs " + number_text(2 * step_ratio + 1) +
                       " trial periods, more than " + std::to_string(2 * kMaxPeriodSteps + 1) +
                       "; narrow it (option --refine-period) or check the times");
    const auto steps = static_cast<std::size_t>(step_ratio);
    double best_period = settings.period, best_chi = chi_square_at(settings.period);
    for (std::size_t k = 1; k <= steps; ++k)
      for (const double sign : {-1.0, 1.0}) {
        const double trial = settings.period + sign * static_cast<double>(k) * step;
        if (!(trial > 0.0)) continue;
        const double chi = chi_square_at(trial);
        if (chi < best_chi) {
          best_chi = chi;
          best_period = trial;
        }
      }
    double a = best_period - step, b = best_period + step;
    const double ratio = (std::sqrt(5.0) - 1.0) / 2.0;
    double c = b - ratio * (b - a), d = a + ratio * (b - a);
    double fc = chi_square_at(c), fd = chi_square_at(d);
    for (int iteration = 0; iteration < 60; ++iteration) {
      if (fc < fd) {
        b = d;
        d = c;
        fd = fc;
        c = b - ratio * (b - a);
        fc = chi_square_at(c);
      } else {
        a = c;
        c = d;
        fc = fd;
        d = a + ratio * (b - a);
        fd = chi_square_at(d);
      }
    }
    const double refined = (a + b) / 2.0;
    const double refined_chi = chi_square_at(refined);
    out.period = refined_chi < best_chi ? refined : best_period;
    // 1 sigma: where chi^2 rises by the reduced chi^2 (the errors scaled to the scatter), from
    // the curvature over +-h, h a tenth of the grid step.
    const double h = 0.1 * step;
    const double centre_chi = chi_square_at(out.period);
    const double curvature = (chi_square_at(out.period + h) - 2.0 * centre_chi + chi_square_at(out.period - h)) / (h * h);
    const double dof = static_cast<double>(times.size()) - static_cast<double>(2 * order + 2);
    const double scale = dof > 0 ? std::max(1.0, centre_chi / dof) : 1.0;
    out.period_error = curvature > 0.0 ? std::sqrt(2.0 * scale / curvature) : 0.0;
    for (std::size_t i = 0; i < n; ++i) out.phase[i] = fold_phase(series.time[i], out.period, settings.epoch);
    fit = clip_and_fit();
  }

  // 5. Epoch refinement: the deepest minimum of the model moves to phase 0.
  if (settings.refine_epoch) {
    double shift = fit.series.phase_of_minimum();
    if (shift > 0.5) shift -= 1.0;
    out.epoch_shift_cycles = shift;
    out.epoch = settings.epoch + shift * out.period;
    for (double& p : out.phase) {
      p -= shift;
      p -= std::floor(p);
      if (p >= 1.0) p = 0.0;
    }
    fit = fit_kept();
  }

  // 6. Normalisation to the model's maximum, the segments' factors divided out first.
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

  // The two minima and the error of their depth difference.
  {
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
    try {
      const std::size_t order = out.model.order();
      const std::vector<double> cov = coefficient_covariance(kept.phase, kept.err, order);
      const std::vector<double> b1 = series_basis(out.phase_primary, order), b2 = series_basis(out.phase_secondary, order);
      const std::size_t p = b1.size();
      double var = 0.0;
      for (std::size_t a = 0; a < p; ++a)
        for (std::size_t b = 0; b < p; ++b) var += (b1[a] - b2[a]) * cov[a * p + b] * (b1[b] - b2[b]);
      out.depth_difference_error = std::sqrt(std::max(0.0, var) * std::max(1.0, out.chi_square_reduced));
      if (settings.refine_epoch) {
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
    } catch (const std::invalid_argument&) {
      out.depth_difference_error = 0.0;
    }
  }

  // 7. The table cbfit reads: the kept points, or their bins.
  LightCurve& curve = out.curve;
  if (settings.bins == 0) {
    curve.phase = std::move(kept.phase);
    curve.flux = std::move(kept.flux);
    curve.err = std::move(kept.err);
  } else {
    const std::size_t bins = settings.bins;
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
      if (m.size() < kMinBinPoints) {
        ++out.bins_dropped;
        continue;
      }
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
    }
    out.bins_dropped += bins - filled;  // bins without a single point
    if (curve.size() < kMinPoints)
      throw InputError("option --bins: of " + std::to_string(bins) + " bins only " + std::to_string(curve.size()) +
                       " hold at least " + std::to_string(kMinBinPoints) + " points, but a band needs " +
                       std::to_string(kMinPoints) + " rows; choose fewer bins or no binning");
  }
  // Sorted as cbfit sorts: phase, then flux, then err.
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
  return out;
}

}  // namespace cbfit::prepare
