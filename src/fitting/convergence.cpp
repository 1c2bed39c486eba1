#include "fitting/convergence.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <exception>
#include <limits>
#include <numbers>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "fitting/stats.h"
#include "sampler/stuck_walkers.h"
#include "util/number_text.h"
#include "util/text_files.h"

namespace cbfit {
namespace {

std::size_t next_pow_two(std::size_t n) {
  std::size_t i = 1;
  while (i < n) i <<= 1;
  return i;
}

// exp(-2 pi i k / n) for k < n / 2, each computed directly so that no rounding accumulates. The
// factor of a stage of length len = n / 2^s at k is entry k 2^s: 2 pi / len and 2 pi / n differ
// by a power of two, so both angles round alike and the table gives every stage its own factors.
std::vector<std::complex<double>> twiddles(std::size_t n) {
  std::vector<std::complex<double>> w(n / 2);
  const double angle = -2.0 * std::numbers::pi / static_cast<double>(n);
  for (std::size_t k = 0; k < w.size(); ++k)
    w[k] = {std::cos(angle * static_cast<double>(k)), std::sin(angle * static_cast<double>(k))};
  return w;
}

// a * b for finite values, the product that std::complex gives them, without the library call
// that handles infinities and NaNs.
std::complex<double> times(std::complex<double> a, std::complex<double> b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// In-place iterative radix-2 FFT over the table of twiddles(a.size()); `inverse` (conjugate
// factors) without the 1/n scaling.
void fft(std::vector<std::complex<double>>& a, std::span<const std::complex<double>> w, bool inverse) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::size_t half = len / 2, stride = n / len;
    for (std::size_t k = 0; k < half; ++k) {
      const std::complex<double> f = inverse ? std::conj(w[k * stride]) : w[k * stride];
      for (std::size_t i = k; i < n; i += len) {
        const std::complex<double> u = a[i];
        const std::complex<double> v = times(a[i + half], f);
        a[i] = u + v;
        a[i + half] = u - v;
      }
    }
  }
}

// The autocorrelation function of `series` (n > 0) by FFTs of length 2 next_pow_two(n), with `w`
// the twiddles of that length.
std::vector<double> autocorr_with(std::span<const double> series, std::span<const std::complex<double>> w) {
  const std::size_t n = series.size();
  const double mean = std::accumulate(series.begin(), series.end(), 0.0) / static_cast<double>(n);
  std::vector<std::complex<double>> f(2 * w.size());
  for (std::size_t i = 0; i < n; ++i) f[i] = series[i] - mean;
  fft(f, w, false);
  for (auto& v : f) v = times(v, std::conj(v));
  fft(f, w, true);
  std::vector<double> acf(n);
  for (std::size_t i = 0; i < n; ++i) acf[i] = f[i].real();
  const double zero_lag = acf[0];
  for (double& v : acf) v /= zero_lag;  // a constant series: 0 / 0, NaN
  return acf;
}

}  // namespace

std::vector<double> autocorr_function(std::span<const double> series) {
  if (series.empty()) return {};
  return autocorr_with(series, twiddles(2 * next_pow_two(series.size())));
}

namespace {

// The integrated time of parameters first, first + step, ... of `chain` into `tau`, with the
// twiddles `factors` of its FFT length.
void integrated_times(const Chain& chain, double c, std::span<const std::complex<double>> factors, std::size_t first,
                      std::size_t step, std::span<double> tau) {
  std::vector<double> series(chain.steps);
  std::vector<double> mean_acf(chain.steps);
  std::vector<double> taus(chain.steps);
  for (std::size_t k = first; k < chain.dim; k += step) {
    std::fill(mean_acf.begin(), mean_acf.end(), 0.0);
    for (std::size_t w = 0; w < chain.walkers; ++w) {
      for (std::size_t s = 0; s < chain.steps; ++s) series[s] = chain.at(s, w, k);
      const std::vector<double> acf = autocorr_with(series, factors);
      for (std::size_t s = 0; s < chain.steps; ++s) mean_acf[s] += acf[s];
    }
    for (double& v : mean_acf) v /= static_cast<double>(chain.walkers);
    // taus_j = 2 cumsum(f)_j - 1. With m_j = (j < c taus_j), the window is the first j where m_j
    // fails; when m_j never fails it is 0, and when it never holds, the last j (emcee's rule).
    double cumulative = 0.0;
    bool any_inside = false;
    std::size_t first_outside = chain.steps;
    for (std::size_t j = 0; j < chain.steps; ++j) {
      cumulative += mean_acf[j];
      taus[j] = 2.0 * cumulative - 1.0;
      const bool inside = static_cast<double>(j) < c * taus[j];
      any_inside = any_inside || inside;
      if (!inside && first_outside == chain.steps) first_outside = j;
    }
    const std::size_t window = any_inside ? (first_outside == chain.steps ? 0 : first_outside) : chain.steps - 1;
    tau[k] = taus[window];
  }
}

}  // namespace

std::vector<double> integrated_time(const Chain& chain, double c) {
  if (chain.data.size() != chain.steps * chain.walkers * chain.dim)
    throw std::invalid_argument("integrated_time: the chain's size disagrees with its shape");
  std::vector<double> tau(chain.dim, std::numeric_limits<double>::quiet_NaN());
  if (chain.steps == 0 || chain.walkers == 0) return tau;
  const std::vector<std::complex<double>> factors = twiddles(2 * next_pow_two(chain.steps));
  // Every parameter's time is computed alone, the same whichever thread does it: on a machine
  // with a second core, a helper thread takes every other parameter of a long chain.
  const bool share = chain.dim > 1 && chain.steps * chain.walkers >= 10000 && std::thread::hardware_concurrency() > 1;
  if (!share) {
    integrated_times(chain, c, factors, 0, 1, tau);
    return tau;
  }
  std::exception_ptr helper_error;
  {
    const std::jthread helper([&] {
      try {
        integrated_times(chain, c, factors, 1, 2, tau);
      } catch (...) {
        helper_error = std::current_exception();
      }
    });
    integrated_times(chain, c, factors, 0, 2, tau);
  }
  if (helper_error) std::rethrow_exception(helper_error);
  return tau;
}

double normal_quantile(double p) {
  // Wichura's algorithm AS 241 (PPND16), accurate to about 1e-16.
  if (!(p > 0.0 && p < 1.0)) {
    if (p == 0.0) return -std::numeric_limits<double>::infinity();
    if (p == 1.0) return std::numeric_limits<double>::infinity();
    return std::numeric_limits<double>::quiet_NaN();
  }
  const double q = p - 0.5;
  if (std::abs(q) <= 0.425) {
    const double r = 0.180625 - q * q;
    return q *
           (((((((2509.0809287301226727 * r + 33430.575583588128105) * r + 67265.770927008700853) * r +
                45921.953931549871457) *
                   r +
               13731.693765509461125) *
                  r +
              1971.5909503065514427) *
                 r +
             133.14166789178437745) *
                r +
            3.387132872796366608) /
           (((((((5226.495278852545925 * r + 28729.085735721942674) * r + 39307.89580009271061) * r +
                21213.794301586595867) *
                   r +
               5394.1960214247511077) *
                  r +
              687.1870074920579083) *
                 r +
             42.313330701600911252) *
                r +
            1.0);
  }
  double r = q < 0.0 ? p : 1.0 - p;
  r = std::sqrt(-std::log(r));
  double value;
  if (r <= 5.0) {
    r -= 1.6;
    value = (((((((7.7454501427834140764e-4 * r + 0.0227238449892691845833) * r + 0.24178072517745061177) * r +
                 1.27045825245236838258) *
                    r +
                3.64784832476320460504) *
                   r +
               5.7694972214606914055) *
                  r +
              4.6303378461565452959) *
                 r +
             1.42343711074968357734) /
            (((((((1.05075007164441684324e-9 * r + 5.475938084995344946e-4) * r + 0.0151986665636164571966) * r +
                 0.14810397642748007459) *
                    r +
                0.68976733498510000455) *
                   r +
               1.6763848301838038494) *
                  r +
              2.05319162663775882187) *
                 r +
             1.0);
  } else {
    r -= 5.0;
    value = (((((((2.01033439929228813265e-7 * r + 2.71155556874348757815e-5) * r + 0.0012426609473880784386) * r +
                 0.026532189526576123093) *
                    r +
                0.29656057182850489123) *
                   r +
               1.7848265399172913358) *
                  r +
              5.4637849111641143699) *
                 r +
             6.6579046435011037772) /
            (((((((2.04426310338993978564e-15 * r + 1.4215117583164458887e-7) * r + 1.8463183175100546818e-5) * r +
                 7.868691311456132591e-4) *
                    r +
                0.0148753612908506148525) *
                   r +
               0.13692988092273580531) *
                  r +
              0.59983220655588793769) *
                 r +
             1.0);
  }
  return q < 0.0 ? -value : value;
}

namespace {

// Chains of equal length, chain-major: `chains` rows of `draws` values.
struct ChainMatrix {
  std::size_t chains = 0;
  std::size_t draws = 0;
  std::vector<double> values;
  [[nodiscard]] std::span<const double> chain(std::size_t c) const { return {&values[c * draws], draws}; }
};

// Every walker's series of parameter k as one chain, cut into its first and its last half (the
// middle draw of an odd count left out): 2 walkers chains of steps / 2 draws.
ChainMatrix split_walkers(const Chain& chain, std::size_t k) {
  const std::size_t half = chain.steps / 2;
  ChainMatrix m{2 * chain.walkers, half, std::vector<double>(2 * chain.walkers * half)};
  for (std::size_t w = 0; w < chain.walkers; ++w)
    for (std::size_t s = 0; s < half; ++s) {
      m.values[w * half + s] = chain.at(s, w, k);
      m.values[(chain.walkers + w) * half + s] = chain.at(chain.steps - half + s, w, k);
    }
  return m;
}

// The values replaced by the normal quantiles of their average ranks: ((rank - 3/8) / (n + 1/4)).
ChainMatrix z_scaled(ChainMatrix m) {
  const std::size_t n = m.values.size();
  std::vector<std::pair<double, std::size_t>> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = {m.values[i], i};
  std::sort(order.begin(), order.end());
  for (std::size_t first = 0; first < n;) {
    std::size_t last = first;
    while (last + 1 < n && order[last + 1].first == order[first].first) ++last;
    const double rank = static_cast<double>(first + last) / 2.0 + 1.0;
    const double value = normal_quantile((rank - 0.375) / (static_cast<double>(n) + 0.25));
    for (std::size_t i = first; i <= last; ++i) m.values[order[i].second] = value;
    first = last + 1;
  }
  return m;
}

double mean_of(std::span<const double> v) {
  return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// The sample variance (divisor n - 1).
double variance_of(std::span<const double> v) {
  const double mean = mean_of(v);
  double sum = 0.0;
  for (const double x : v) sum += (x - mean) * (x - mean);
  return sum / static_cast<double>(v.size() - 1);
}

// Gelman and Rubin's potential scale reduction of equal-length chains.
double plain_rhat(const ChainMatrix& m) {
  std::vector<double> means(m.chains), variances(m.chains);
  for (std::size_t c = 0; c < m.chains; ++c) {
    means[c] = mean_of(m.chain(c));
    variances[c] = variance_of(m.chain(c));
  }
  const double n = static_cast<double>(m.draws);
  const double between = n * variance_of(means);
  const double within = mean_of(variances);
  return std::sqrt((between / within + n - 1.0) / n);
}

// The mean over the chains of each chain's autocovariance at every lag (divisor n), by FFTs over
// the twiddles `w`: the power spectra are summed and transformed back once, and two real chains
// share each forward transform (as the real and the imaginary part; the sum of their power
// spectra at k is (|Z_k|^2 + |Z_{m-k}|^2) / 2).
std::vector<double> mean_autocovariance(const ChainMatrix& m, std::span<const std::complex<double>> w) {
  const std::size_t n = m.draws, length = 2 * w.size();
  std::vector<double> power(length, 0.0);
  std::vector<std::complex<double>> f(length);
  for (std::size_t c = 0; c < m.chains; c += 2) {
    const bool pair = c + 1 < m.chains;
    const double mean_a = mean_of(m.chain(c));
    const double mean_b = pair ? mean_of(m.chain(c + 1)) : 0.0;
    std::fill(f.begin(), f.end(), std::complex<double>{});
    for (std::size_t i = 0; i < n; ++i) f[i] = {m.chain(c)[i] - mean_a, pair ? m.chain(c + 1)[i] - mean_b : 0.0};
    fft(f, w, false);
    for (std::size_t k = 0; k < length; ++k) {
      const std::complex<double> z = f[k], mirror = f[(length - k) % length];
      power[k] += pair ? (std::norm(z) + std::norm(mirror)) / 2.0 : std::norm(z);
    }
  }
  for (std::size_t k = 0; k < length; ++k) f[k] = power[k];
  fft(f, w, true);
  std::vector<double> acov(n);
  const double scale = static_cast<double>(length) * static_cast<double>(n) * static_cast<double>(m.chains);
  for (std::size_t i = 0; i < n; ++i) acov[i] = f[i].real() / scale;
  return acov;
}

// The effective sample size of equal-length chains (at least 4 draws), with Geyer's initial
// positive and monotone sequences on the mean autocorrelation over the chains.
double plain_ess(const ChainMatrix& m) {
  const auto [low, high] = std::minmax_element(m.values.begin(), m.values.end());
  const double total = static_cast<double>(m.values.size());
  if (*high - *low < 1e-15) return total;
  const std::size_t n = m.draws;
  const std::vector<std::complex<double>> factors = twiddles(2 * next_pow_two(n));
  const std::vector<double> mean_acov = mean_autocovariance(m, factors);
  std::vector<double> means(m.chains);
  for (std::size_t c = 0; c < m.chains; ++c) means[c] = mean_of(m.chain(c));
  const double draws = static_cast<double>(n);
  const double mean_var = mean_acov[0] * draws / (draws - 1.0);
  double var_plus = mean_var * (draws - 1.0) / draws;
  if (m.chains > 1) var_plus += variance_of(means);
  const auto rho_at = [&](std::size_t t) { return 1.0 - (mean_var - mean_acov[t]) / var_plus; };
  std::vector<double> rho(n, 0.0);
  double even = 1.0, odd = rho_at(1);
  rho[0] = even;
  rho[1] = odd;
  std::size_t t = 1;
  while (t + 3 < n && even + odd > 0.0) {
    even = rho_at(t + 1);
    odd = rho_at(t + 2);
    if (even + odd >= 0.0) {
      rho[t + 1] = even;
      rho[t + 2] = odd;
    }
    t += 2;
  }
  // The last lag of the positive sequence (-1 when it ended at once); the one after it counts once.
  const std::ptrdiff_t last = static_cast<std::ptrdiff_t>(t) - 2;
  const auto at = [&](std::ptrdiff_t u) -> double& { return rho[static_cast<std::size_t>(u)]; };
  if (even > 0.0) at(last + 1) = even;
  for (std::ptrdiff_t u = 1; u <= last - 2; u += 2)
    if (at(u + 1) + at(u + 2) > at(u - 1) + at(u)) at(u + 1) = at(u + 2) = (at(u - 1) + at(u)) / 2.0;
  double sum = 0.0;
  for (std::ptrdiff_t u = 0; u <= last; ++u) sum += at(u);
  double tau = -1.0 + 2.0 * sum + at(last + 1);
  tau = std::max(tau, 1.0 / std::log10(total));
  for (const double r : rho)
    if (std::isnan(r)) return std::numeric_limits<double>::quiet_NaN();
  return total / tau;
}

// Parameter k's indicator of the values at or below their q-quantile (linear between order
// statistics, over every step and walker), as chains split like the others.
ChainMatrix at_or_below_quantile(const Chain& chain, std::size_t k, double q) {
  std::vector<double> all(chain.steps * chain.walkers);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = chain.data[i * chain.dim + k];
  const double h = q * static_cast<double>(all.size() - 1);
  const auto j = static_cast<std::size_t>(std::floor(h));
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(j), all.end());
  const double low = all[j];
  double cut = low;
  if (j + 1 < all.size() && h > static_cast<double>(j)) {
    const double high = *std::min_element(all.begin() + static_cast<std::ptrdiff_t>(j) + 1, all.end());
    cut = low + (h - static_cast<double>(j)) * (high - low);
  }
  ChainMatrix m = split_walkers(chain, k);
  for (double& v : m.values) v = v <= cut ? 1.0 : 0.0;
  return m;
}

}  // namespace

namespace {

// The figures of parameters first, first + step, ... of `chain` into `out`.
void rank_figures(const Chain& chain, std::size_t first, std::size_t step, RankDiagnostics& out) {
  for (std::size_t k = first; k < chain.dim; k += step) {
    const ChainMatrix split = split_walkers(chain, k);
    const auto [low, high] = std::minmax_element(split.values.begin(), split.values.end());
    if (*low == *high) continue;  // a constant series: nothing to tell
    const ChainMatrix z = z_scaled(split);
    std::vector<double> sorted = split.values;
    std::sort(sorted.begin(), sorted.end());
    const double centre = median_sorted(sorted);
    ChainMatrix folded = split;
    for (double& v : folded.values) v = std::abs(v - centre);
    out.rhat[k] = std::max(plain_rhat(z), plain_rhat(z_scaled(std::move(folded))));
    out.ess_bulk[k] = plain_ess(z);
    out.ess_tail[k] =
        std::min(plain_ess(at_or_below_quantile(chain, k, 0.05)), plain_ess(at_or_below_quantile(chain, k, 0.95)));
  }
}

}  // namespace

RankDiagnostics rank_diagnostics(const Chain& chain) {
  if (chain.data.size() != chain.steps * chain.walkers * chain.dim)
    throw std::invalid_argument("rank_diagnostics: the chain's size disagrees with its shape");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  RankDiagnostics out{std::vector<double>(chain.dim, nan), std::vector<double>(chain.dim, nan),
                      std::vector<double>(chain.dim, nan)};
  if (chain.steps < 4 || chain.walkers == 0) return out;
  // As for the integrated times: every parameter alone, a helper thread taking every other
  // parameter of a long chain where the machine has a second core (the same figures).
  const bool share = chain.dim > 1 && chain.steps * chain.walkers >= 10000 && std::thread::hardware_concurrency() > 1;
  if (!share) {
    rank_figures(chain, 0, 1, out);
    return out;
  }
  std::exception_ptr helper_error;
  {
    const std::jthread helper([&] {
      try {
        rank_figures(chain, 1, 2, out);
      } catch (...) {
        helper_error = std::current_exception();
      }
    });
    rank_figures(chain, 0, 2, out);
  }
  if (helper_error) std::rethrow_exception(helper_error);
  return out;
}

StageDiagnostics diagnose_stage(std::string stage, const Chain& kept, std::size_t burn_in,
                                std::span<const double> acceptance) {
  StageDiagnostics d;
  d.stage = std::move(stage);
  d.burn_in = burn_in;
  d.steps = kept.steps;
  d.walkers = kept.walkers;
  d.acceptance = acceptance.empty() ? 0.0
                                    : std::accumulate(acceptance.begin(), acceptance.end(), 0.0) /
                                          static_cast<double>(acceptance.size());
  d.tau = integrated_time(kept);
  RankDiagnostics rank = rank_diagnostics(kept);
  d.rhat = std::move(rank.rhat);
  d.ess_bulk = std::move(rank.ess_bulk);
  d.ess_tail = std::move(rank.ess_tail);
  return d;
}

void write_convergence(const std::filesystem::path& path, std::span<const StageDiagnostics> stages,
                       std::span<const std::string> labels) {
  std::string text =
      "stage,parameter,burn_in,steps,acceptance_fraction,tau,steps_per_tau,effective_samples,rhat,ess_bulk,ess_tail\n";
  for (const StageDiagnostics& s : stages) {
    if (s.tau.size() != labels.size())
      throw std::invalid_argument("write_convergence: one label per parameter is needed");
    for (std::size_t k = 0; k < labels.size(); ++k) {
      text += s.stage + ',' + labels[k] + ',' + std::to_string(s.burn_in) + ',' + std::to_string(s.steps) + ',';
      append_number(text, s.acceptance);
      for (const double v : {s.tau[k], s.steps_per_tau(k), s.effective_samples(k)}) {
        text.push_back(',');
        if (std::isfinite(v)) append_number(text, v);
      }
      for (const std::vector<double>* figures : {&s.rhat, &s.ess_bulk, &s.ess_tail}) {
        text.push_back(',');
        if (k < figures->size() && std::isfinite((*figures)[k])) append_number(text, (*figures)[k]);
      }
      text.push_back('\n');
    }
  }
  write_text_file(path, text);
}

std::optional<std::string> convergence_warning(const StageDiagnostics& stage, std::span<const std::string> labels) {
  std::size_t slowest = labels.size();
  for (std::size_t k = 0; k < stage.tau.size() && k < labels.size(); ++k) {
    if (!std::isfinite(stage.tau[k])) continue;
    if (slowest == labels.size() || stage.tau[k] > stage.tau[slowest]) slowest = k;
  }
  std::vector<std::string> problems;
  std::ostringstream out;
  out.precision(3);
  if (slowest < labels.size() && stage.steps_per_tau(slowest) < kEnoughTausPerRun) {
    out << "ran " << stage.steps_per_tau(slowest) << " autocorrelation times of \"" << labels[slowest]
        << "\" (tau = " << stage.tau[slowest] << " steps; at least " << kEnoughTausPerRun << " are needed)";
    problems.push_back(out.str());
    out.str("");
  }
  if (!(stage.acceptance >= kLowAcceptance && stage.acceptance <= kHighAcceptance)) {
    out << "has a mean acceptance fraction of " << stage.acceptance << " (outside " << kLowAcceptance << " to "
        << kHighAcceptance << ")";
    problems.push_back(out.str());
  }
  if (problems.empty()) return std::nullopt;
  std::string line = "warning: sampling stage " + stage.stage + " " + problems[0];
  if (problems.size() > 1) line += " and " + problems[1];
  return line + "; its intervals may not be reliable (see convergence.csv)";
}

std::optional<std::string> rank_convergence_warning(const StageDiagnostics& stage,
                                                    std::span<const std::string> labels) {
  // The parameter with the largest R-hat, and the one with the smallest bulk or tail sample size.
  std::size_t worst_rhat = labels.size(), worst_ess = labels.size();
  bool worst_is_tail = false;
  double smallest_ess = std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < labels.size(); ++k) {
    if (k < stage.rhat.size() && std::isfinite(stage.rhat[k]) &&
        (worst_rhat == labels.size() || stage.rhat[k] > stage.rhat[worst_rhat]))
      worst_rhat = k;
    for (const bool tail : {false, true}) {
      const std::vector<double>& ess = tail ? stage.ess_tail : stage.ess_bulk;
      if (k < ess.size() && std::isfinite(ess[k]) && ess[k] < smallest_ess) {
        smallest_ess = ess[k];
        worst_ess = k;
        worst_is_tail = tail;
      }
    }
  }
  std::vector<std::string> problems;
  std::ostringstream out;
  out.precision(3);
  if (worst_rhat < labels.size() && !(stage.rhat[worst_rhat] < kMostRhat)) {
    out << "has a split R-hat of " << stage.rhat[worst_rhat] << " for \"" << labels[worst_rhat] << "\" (below "
        << kMostRhat << " is needed)";
    problems.push_back(out.str());
    out.str("");
  }
  if (worst_ess < labels.size() && smallest_ess < kLeastRankEss) {
    out.precision(0);
    out << std::fixed << "has a " << (worst_is_tail ? "tail" : "bulk") << " effective sample size of "
        << std::floor(smallest_ess) << " for \"" << labels[worst_ess] << "\" (at least " << kLeastRankEss
        << " are needed)";
    problems.push_back(out.str());
  }
  if (problems.empty()) return std::nullopt;
  std::string line = "warning: sampling stage " + stage.stage + " " + problems[0];
  if (problems.size() > 1) line += " and " + problems[1];
  return line + "; its intervals may not be reliable (see convergence.csv)";
}

std::optional<std::string> stuck_walker_warning(const StageDiagnostics& stage) {
  if (stage.stuck_walkers == 0) return std::nullopt;
  std::ostringstream out;
  out << "warning: sampling stage " << stage.stage << ": " << stage.stuck_walkers << " of " << stage.walkers
      << " walkers stayed far below the others after the burn-in (their mean log-probability more than "
      << kStuckWalkerGap << " below the median walker's); their samples distort the intervals (see chains.png)";
  return out.str();
}

}  // namespace cbfit
