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
  return d;
}

void write_convergence(const std::filesystem::path& path, std::span<const StageDiagnostics> stages,
                       std::span<const std::string> labels) {
  std::string text = "stage,parameter,burn_in,steps,acceptance_fraction,tau,steps_per_tau,effective_samples\n";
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

}  // namespace cbfit
