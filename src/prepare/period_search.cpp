/*
 * Finds an orbital period by scanning a frequency grid, refining the highest peak and then
 * choosing between the peak's period and its double. In search_period the points are sorted by
 * time, passed to periodogram, clipped against a model fold, and handed to doubling_rule, whose
 * verdict also scales the period error and the runner-up. Model fits go through fit_at, which
 * turns a rejected fit into a flag, so one bad fold does not end the search.
 * period_multiple_warning applies the same rule to a period the caller already has, without a
 * periodogram or clipping. No state is kept between calls.
 */
#include "prepare/period_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <stdexcept>

#include "prepare/golden_section.h"
#include "prepare/light_curve_prep.h"
#include "prepare/periodic_model.h"
#include "util/errors.h"
#include "util/number_text.h"

namespace cbfit::prepare {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kOversample = 5.0;
constexpr double kBicMargin = 10.0;
constexpr std::size_t kPdmBins = 10;

// The phase origin is fixed at 0 because the rule compares only fit quality and harmonic
// amplitudes, and a shift of origin does not change an amplitude.
std::vector<double> folded(std::span<const double> time, double period) {
  std::vector<double> phase(time.size());
  for (std::size_t i = 0; i < time.size(); ++i) phase[i] = fold_phase(time[i], period, 0.0);
  return phase;
}

// When ok is false, fit is only default-constructed and its bic and series mean nothing, so test
// ok first.
struct Fold {
  SeriesFit fit;
  bool ok = false;
};

// Raising max_order to at least min_order keeps the order range non-empty, for example when a
// caller allows order 1 but asks for a minimum of 2. Only std::invalid_argument becomes ok =
// false; other exceptions pass through.
Fold fit_at(std::span<const double> time, std::span<const double> flux, std::span<const double> err, double period,
            std::size_t max_order, std::size_t min_order = 1) {
  const std::vector<double> phase = folded(time, period);
  try {
    return {fit_series_by_bic(phase, flux, err, std::max(max_order, min_order), min_order), true};
  } catch (const std::invalid_argument&) {
    return {};
  }
}

// Harmonic j has its two coefficients at 2j-1 and 2j, so j = 2 reads c[3] and c[4]. A series too
// short to hold them counts as amplitude 0. j must be at least 1, or the first index wraps.
double harmonic_amplitude(const FourierSeries& s, std::size_t j) {
  const auto& c = s.coefficients();
  if (2 * j >= c.size()) return 0.0;
  return std::hypot(c[2 * j - 1], c[2 * j]);
}

// The points that a 5-sigma clip of the model folded at `period` keeps.
std::vector<bool> clip_mask(std::span<const double> time, std::span<const double> flux, std::span<const double> err,
                            double period, std::size_t max_order) {
  std::vector<bool> keep(time.size(), true);
  const Fold f = fit_at(time, flux, err, period, max_order);
  // Without a model there is nothing to measure outliers against, so all points stay.
  if (!f.ok) return keep;
  std::vector<double> z(time.size());
  for (std::size_t i = 0; i < time.size(); ++i)
    z[i] = (flux[i] - f.fit.series(fold_phase(time[i], period, 0.0))) / err[i];
  // nth_element reorders its input, so the median is taken on a copy; z must stay in point order
  // for the mask built from it below.
  std::vector<double> a(z);
  std::nth_element(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(a.size() / 2), a.end());
  const double centre = a[a.size() / 2];
  for (double& v : a) v = std::abs(v - centre);
  std::nth_element(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(a.size() / 2), a.end());
  // The factor 1.4826 turns a median absolute deviation into a Gaussian standard deviation.
  // Medians are used so that the outliers being sought do not inflate the scatter themselves.
  const double scatter = 1.4826 * a[a.size() / 2];
  // A zero scatter, as when over half the residuals are equal, would reject every point off the
  // centre, so it keeps them all. With centre 0.2 and scatter 1.5 the limit is 7.5: z = 8 is
  // dropped, z = 7 stays.
  for (std::size_t i = 0; i < time.size(); ++i) keep[i] = !(scatter > 0.0) || std::abs(z[i] - centre) <= 5.0 * scatter;
  return keep;
}

struct Kept {
  std::vector<double> time, flux, err;
};
// Copies the kept points in their original order, so input sorted by time stays sorted. The mask
// needs one entry per point.
Kept select(std::span<const double> time, std::span<const double> flux, std::span<const double> err,
            const std::vector<bool>& keep) {
  Kept k;
  for (std::size_t i = 0; i < time.size(); ++i)
    if (keep[i]) {
      k.time.push_back(time[i]);
      k.flux.push_back(flux[i]);
      k.err.push_back(err[i]);
    }
  return k;
}

// Periodogram power on the frequency grid f0 + k df, k < count. Lomb-Scargle: the generalised
// (floating-mean) power in [0, 1]. PDM: 1 - theta, theta the pooled variance in 10 phase bins over
// the total variance. Angles by rotation, refreshed exactly every 256 frequencies.
std::vector<double> periodogram(std::span<const double> time, std::span<const double> flux, std::span<const double> err,
                                double f0, double df, std::size_t count, PeriodogramMethod method) {
  const std::size_t n = time.size();
  // Measuring times from the middle keeps f * t small, which preserves digits in the phase when
  // the times are large. Front and back are the extremes only if the points are sorted.
  const double t_mid = (time.front() + time.back()) / 2.0;
  std::vector<double> t(n), w(n), y(n);
  double wsum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    t[i] = time[i] - t_mid;
    w[i] = 1.0 / (err[i] * err[i]);
    wsum += w[i];
  }
  double ymean = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // With weights summing to 1, the sums below are weighted means; the sine term further down
    // relies on this.
    w[i] /= wsum;
    ymean += w[i] * flux[i];
  }
  double yy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = flux[i] - ymean;
    yy += w[i] * y[i] * y[i];
  }
  std::vector<double> power(count, 0.0);
  // A constant flux has no variance to explain; returning zeros avoids dividing by yy.
  if (!(yy > 0.0)) return power;
  if (method == PeriodogramMethod::lomb_scargle) {
    std::vector<double> c(n), s(n), cd(n), sd(n);
    for (std::size_t i = 0; i < n; ++i) {
      cd[i] = std::cos(kTwoPi * df * t[i]);
      sd[i] = std::sin(kTwoPi * df * t[i]);
    }
    for (std::size_t k = 0; k < count; ++k) {
      const double f = f0 + static_cast<double>(k) * df;
      // The refresh stops rounding errors of the repeated rotation from building up. It also
      // happens at k = 0, so a call with count 1 uses exact angles.
      if (k % 256 == 0)
        for (std::size_t i = 0; i < n; ++i) {
          const double angle = kTwoPi * std::fmod(f * t[i], 1.0);
          c[i] = std::cos(angle);
          s[i] = std::sin(angle);
        }
      double C = 0, S = 0, YC = 0, YS = 0, CC = 0, CS = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const double wc = w[i] * c[i], ws = w[i] * s[i];
        C += wc;
        S += ws;
        YC += wc * y[i];
        YS += ws * y[i];
        CC += wc * c[i];
        CS += wc * s[i];
        // The sine update still needs the old cosine, hence the temporary.
        const double next_c = c[i] * cd[i] - s[i] * sd[i];
        s[i] = s[i] * cd[i] + c[i] * sd[i];
        c[i] = next_c;
      }
      // Since cos^2 + sin^2 = 1 and the weights sum to 1, the mean of sin^2 is 1 - CC. This must
      // come before CC has C * C subtracted.
      const double SS = 1.0 - CC - S * S;
      CC -= C * C;
      CS -= C * S;
      const double d = CC * SS - CS * CS;
      // d vanishes when sine, cosine and constant cannot be told apart at these times; the power
      // then stays 0.
      if (d > 0.0) power[k] = (SS * YC * YC + CC * YS * YS - 2.0 * CS * YC * YS) / (yy * d);
    }
    return power;
  }
  std::vector<double> sum(kPdmBins), sum_sq(kPdmBins), weight(kPdmBins);
  for (std::size_t k = 0; k < count; ++k) {
    const double f = f0 + static_cast<double>(k) * df;
    std::fill(sum.begin(), sum.end(), 0.0);
    std::fill(sum_sq.begin(), sum_sq.end(), 0.0);
    std::fill(weight.begin(), weight.end(), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      double phase = f * t[i];
      phase -= std::floor(phase);
      // Phase 0.37 falls in bin 3. A tiny negative phase can round to exactly 1.0 after the floor
      // is subtracted, and the clamp puts it in bin 9 instead of past the end.
      const std::size_t b = std::min(kPdmBins - 1, static_cast<std::size_t>(phase * static_cast<double>(kPdmBins)));
      sum[b] += w[i] * y[i];
      sum_sq[b] += w[i] * y[i] * y[i];
      weight[b] += w[i];
    }
    double within = 0.0;
    for (std::size_t b = 0; b < kPdmBins; ++b)
      if (weight[b] > 0.0) within += sum_sq[b] - sum[b] * sum[b] / weight[b];
    // Subtracting from 1 makes low dispersion a high value, so the caller can look for a maximum
    // with either method.
    power[k] = 1.0 - within / yy;
  }
  return power;
}

// Views of the points that a rule works on.
struct Points {
  std::span<const double> time, flux, err;
};

// The rule between p and 2p (see the header); returns whether 2p wins, and why.
std::pair<bool, std::string> doubling_rule(const Points& k, double p, std::size_t max_order) {
  const Fold at_p = fit_at(k.time, k.flux, k.err, p, max_order);
  // Harmonic j at p is harmonic 2j at 2p, so the doubled fold needs twice the order to reproduce
  // the same curve: order 8 at p takes order 16 at 2p.
  const Fold at_2p = fit_at(k.time, k.flux, k.err, 2.0 * p, 2 * max_order);
  // A lower BIC is better. If p scores 100, 2p wins at 89 but not at 90.
  if (at_2p.ok && (!at_p.ok || at_2p.fit.bic < at_p.fit.bic - kBicMargin))
    return {true, "the two halves of the doubled fold differ (unequal minima or maxima)"};
  // BIC may settle on order 1, which has no second harmonic to compare; the minimum order of 2
  // forces both into the model.
  const Fold shape = fit_at(k.time, k.flux, k.err, p, max_order, 2);
  if (shape.ok && harmonic_amplitude(shape.fit.series, 2) > harmonic_amplitude(shape.fit.series, 1))
    return {false, "two minima per cycle at the peak's period"};
  return {true, "one wave per cycle at the peak's period (the two minima alike)"};
}

}  // namespace

PeriodSearch search_period(std::span<const double> time, std::span<const double> flux, std::span<const double> err,
                           const PeriodSearchSettings& settings, const std::string& source) {
  // The negated comparisons also reject NaN limits.
  if (!(settings.min_period > 0.0) || !(settings.max_period > settings.min_period))
    throw std::invalid_argument("search_period: need 0 < min_period < max_period");
  const std::size_t n = time.size();
  if (n < kMinPoints)
    throw InputError(source + ": " + std::to_string(n) + " points are too few for a period search (at least " +
                     std::to_string(kMinPoints) + ")");
  // Sorting an index instead of the times lets flux and error follow their own points. The span
  // and the periodogram's midpoint depend on this order.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return time[a] < time[b]; });
  std::vector<double> t(n), y(n), e(n);
  for (std::size_t i = 0; i < n; ++i) {
    t[i] = time[order[i]];
    y[i] = flux[order[i]];
    e[i] = err[order[i]];
  }
  const double span = t.back() - t.front();
  if (!(span > 0.0) || !std::isfinite(span))
    throw InputError(source + ": the times span no interval, so no period can be searched; give --period");
  // The upper limit is doubled because the peak usually sits at half the orbital period. The
  // default periods 0.1 and 2.0 give frequencies from 0.5 to 20.
  const double f_lo = 1.0 / settings.max_period, f_hi = 2.0 / settings.min_period;
  const double df = 1.0 / (kOversample * span);
  // For that range and a span of 10, df is 0.02 and the grid has about 976 frequencies. The extra
  // one lets the grid reach f_hi.
  const double count_d = std::ceil((f_hi - f_lo) / df) + 1.0;
  // The check is made in floating point before the cast, since a huge count might not fit an
  // integer.
  if (!(count_d * static_cast<double>(n) <= kMaxPeriodogramWork))
    throw InputError(source + ": a periodogram over periods " + number_text(settings.min_period) + "-" +
                     number_text(settings.max_period) + " across a span of " + number_text(span) + " needs " +
                     number_text(count_d) + " frequencies for " + std::to_string(n) +
                     " points, too many; narrow --min-period/--max-period or give --period");
  const auto count = static_cast<std::size_t>(count_d);
  const std::vector<double> power = periodogram(t, y, e, f_lo, df, count, settings.method);
  const std::size_t best = static_cast<std::size_t>(std::max_element(power.begin(), power.end()) - power.begin());
  // Refine the best peak's frequency by golden section on the power.
  auto power_at = [&](double f) { return periodogram(t, y, e, f, df, 1, settings.method)[0]; };
  // The bracket is one grid step to each side of the best point.
  double a = f_lo + (static_cast<double>(best) - 1.0) * df, b = f_lo + (static_cast<double>(best) + 1.0) * df;
  const double f_peak = golden_section_minimum([&](double f) { return -power_at(f); }, a, b, 40);
  PeriodSearch out;
  out.frequencies = count;
  out.peak_period = 1.0 / f_peak;
  // The clip folds at twice the peak's period so that unequal minima lie apart; overlaid at p,
  // real points of the deeper one could look like outliers. Clipping first also gives both fits of
  // the rule the same points, without which their BICs could not be compared.
  const Kept kept = select(t, y, e, clip_mask(t, y, e, 2.0 * out.peak_period, 2 * settings.max_order));
  const auto [doubled, reason] =
      doubling_rule(Points{kept.time, kept.flux, kept.err}, out.peak_period, settings.max_order);
  out.doubled = doubled;
  out.reason = reason;
  out.period = doubled ? 2.0 * out.peak_period : out.peak_period;
  // sigma_f = sqrt(6 / N) sigma / (pi T A) for the harmonic that made the peak.
  const Fold final_fit = fit_at(kept.time, kept.flux, kept.err, out.period, settings.max_order);
  if (final_fit.ok && kept.time.size() > final_fit.fit.series.parameter_count()) {
    // The residuals are in units of the errors, so rms is dimensionless and mean_err brings it
    // back to flux.
    const double rms = std::sqrt(final_fit.fit.chi_square / static_cast<double>(kept.time.size()));
    double mean_err = 0.0;
    for (double v : kept.err) mean_err += v / static_cast<double>(kept.err.size());
    // In a doubled fold, the wave that made the peak is the second harmonic.
    const double amplitude = harmonic_amplitude(final_fit.fit.series, doubled ? 2 : 1);
    if (amplitude > 0.0) {
      const double sigma_f = std::sqrt(6.0 / static_cast<double>(kept.time.size())) * rms * mean_err /
                             (std::numbers::pi * span * amplitude);
      // The orbital frequency is half the peak's when doubled, and so is its error. With peak
      // period 0.2, P = 0.4 and sigma_f = 0.001, the error is 0.16 * 0.001 / 2 = 0.00008.
      out.period_error = out.period * out.period * sigma_f / (doubled ? 2.0 : 1.0);
    }
  }
  // The runner-up: the best local maximum away from the best peak and its 1/2, 2 multiples.
  const double width = 2.0 / span;
  double runner_power = -1.0, runner_f = 0.0;
  // A local maximum needs both neighbours, so the grid's ends are skipped and fewer than three
  // frequencies give no runner-up.
  for (std::size_t k = 1; k + 1 < count; ++k) {
    if (!(power[k] >= power[k - 1] && power[k] >= power[k + 1])) continue;
    const double f = f_lo + static_cast<double>(k) * df;
    bool near = false;
    // With f_peak = 5 and a span of 10, the width is 0.2 and frequencies within 0.2 of 2.5, 5 and
    // 10 are passed over.
    for (const double m : {0.5, 1.0, 2.0}) near = near || std::abs(f - m * f_peak) < width;
    if (!near && power[k] > runner_power) {
      runner_power = power[k];
      runner_f = f;
    }
  }
  if (runner_power > 0.0) {
    out.runner_up_period = (doubled ? 2.0 : 1.0) / runner_f;
    // Both powers come from the grid, not from the refined peak, so the ratio cannot exceed 1.
    out.runner_up_power = power[best] > 0.0 ? runner_power / power[best] : 0.0;
  }
  return out;
}

std::optional<std::string> period_multiple_warning(std::span<const double> time, std::span<const double> flux,
                                                   std::span<const double> err, double period, std::size_t max_order,
                                                   double acceptable) {
  const Points all{time, flux, err};
  if (all.time.size() < kMinPoints) return std::nullopt;
  // A failed fit, or one with no degrees of freedom left, counts as infinitely bad and so cannot
  // meet a finite limit.
  auto reduced = [&](const Fold& f) {
    const double dof = static_cast<double>(all.time.size()) - static_cast<double>(f.fit.series.parameter_count());
    return f.ok && dof > 0 ? f.fit.chi_square / dof : std::numeric_limits<double>::infinity();
  };
  const auto [doubled, reason] = doubling_rule(all, period, max_order);
  // A fold that fits nowhere (a period a little off) differs between its halves too: doubling is
  // only proposed when the doubled period fits, or the given one already does.
  const bool doubled_fits = reduced(fit_at(all.time, all.flux, all.err, 2.0 * period, 2 * max_order)) <= acceptable ||
                            reduced(fit_at(all.time, all.flux, all.err, period, max_order)) <= acceptable;
  if (doubled && doubled_fits)
    return "the data prefer about twice the period, " + number_text(2.0 * period) + " (" + reason +
           "); a periodogram's highest peak of a contact binary is at half its period";
  // Halving: the model at P/2 does as well (the two halves of the fold at P are alike) and
  // still shows two minima per cycle.
  const Fold at_p = fit_at(all.time, all.flux, all.err, period, max_order);
  const Fold at_half = fit_at(all.time, all.flux, all.err, period / 2.0, max_order);
  const Fold half_shape = fit_at(all.time, all.flux, all.err, period / 2.0, max_order, 2);
  // Unlike doubling, halving needs no BIC margin: a tie is enough. It is considered only when the
  // rule did not ask for doubling, so a doubling dropped for poor fits ends with no warning.
  if (!doubled && at_p.ok && at_half.ok && half_shape.ok && at_half.fit.bic <= at_p.fit.bic &&
      harmonic_amplitude(half_shape.fit.series, 2) > harmonic_amplitude(half_shape.fit.series, 1))
    return "the data prefer about half the period, " + number_text(period / 2.0) +
           " (the two halves of the fold are alike and each shows two minima)";
  return std::nullopt;
}

}  // namespace cbfit::prepare
