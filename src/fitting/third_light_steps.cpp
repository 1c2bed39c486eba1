#include "fitting/third_light_steps.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

#include "fitting/convergence.h"
#include "sampler/random_draws.h"

namespace cbfit {
namespace {

// The standard normal's distribution function and its upper tail, each accurate where it is small.
double lower_tail(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }
double upper_tail(double x) { return 0.5 * std::erfc(x / std::sqrt(2.0)); }

// Beyond this many sd the upper tail underflows soon; rejection takes over.
constexpr double kRejectionFrom = 30.0;

// A standard normal truncated to [a, b], a < b, a >= 0 or a < 0 < b.
double truncated_standard(double a, double b, std::mt19937_64& rng) {
  if (a >= kRejectionFrom) {
    // Exponential proposals of rate lambda from a, truncated to [a, b]; accepted with
    // exp(-(x - lambda)^2 / 2), the ratio of the target to the proposal over its maximum.
    const double lambda = 0.5 * (a + std::sqrt(a * a + 4.0));
    const double mass = -std::expm1(-lambda * (b - a));  // the proposal's mass on [a, b]
    for (;;) {
      const double x = a - std::log1p(-uniform01(rng) * mass) / lambda;
      const double d = x - lambda;
      if (uniform01(rng) < std::exp(-0.5 * d * d)) return std::min(x, b);
    }
  }
  const double u = uniform01(rng);
  if (a >= 0.0) {
    // Both ends in the upper half: invert the upper tail, where the values are well resolved.
    const double qa = upper_tail(a), qb = upper_tail(b);
    return -normal_quantile(qa - u * (qa - qb));
  }
  // The interval holds the mode: invert on the side of the draw's own tail.
  const double pa = lower_tail(a), pb = lower_tail(b);
  const double p = pa + u * (pb - pa);
  if (p <= 0.5) return normal_quantile(p);
  const double qa = upper_tail(a), qb = upper_tail(b);
  return -normal_quantile(qb + (1.0 - u) * (qa - qb));
}

}  // namespace

Quadratic quadratic_through(const std::array<double, 3>& x, const std::array<double, 3>& y) noexcept {
  // Newton's divided differences about x[0].
  const double d01 = (y[1] - y[0]) / (x[1] - x[0]);
  const double d12 = (y[2] - y[1]) / (x[2] - x[1]);
  const double curvature = (d12 - d01) / (x[2] - x[0]);
  return Quadratic{d01 - curvature * (x[1] - x[0]), curvature};
}

double truncated_normal(double mean, double sd, double lo, double hi, std::mt19937_64& rng) {
  if (!(lo < hi)) return lo;
  const double a = (lo - mean) / sd, b = (hi - mean) / sd;
  // An interval wholly below the mean is the mirror image of one above it.
  const double z = b <= 0.0 ? -truncated_standard(-b, -a, rng) : truncated_standard(a, b, rng);
  return std::clamp(mean + sd * z, lo, hi);
}

ThirdLightSteps::ThirdLightSteps(const FitProblem& problem, std::span<const Range> ranges, std::size_t capacity,
                                 ThreadPool* pool)
    : problem_(problem), ranges_(ranges.begin(), ranges.end()), capacity_(capacity), pool_(pool) {
  const ParameterLayout& layout = *problem.layout;
  std::size_t at = 0;
  for (const auto& fixed : layout.shared) at += fixed.has_value() ? 0 : 1;
  for (std::size_t b = 0; b < layout.l3.size(); ++b) {
    if (layout.l3[b].has_value()) continue;
    if (at >= ranges_.size()) throw std::invalid_argument("third-light steps: the ranges do not cover theta");
    if (ranges_[at].high > ranges_[at].low) {
      band_.push_back(b);
      index_.push_back(at);
    }
    ++at;
  }
  const std::size_t workers = pool_ != nullptr ? pool_->size() : 1;
  for (std::size_t w = 0; w < workers; ++w) {
    workspaces_.push_back(std::make_unique<LikelihoodWorkspace>(problem_, 3 * std::max<std::size_t>(capacity_, 1)));
    theta_.emplace_back(layout.free_count());
    curves_.emplace_back();
  }
}

// The band's curve at l3 = x from its model curves c0 at x0 and cf at xf: the curve is linear in l3.
void curve_between(std::span<const float> c0, std::span<const float> cf, double x0, double xf, double x,
                   std::span<float> out) {
  const double weight = (x - x0) / (xf - x0);
  for (std::size_t k = 0; k < kModelGridSize; ++k) {
    const double a = static_cast<double>(c0[k]), b = static_cast<double>(cf[k]);
    out[k] = static_cast<float>(a + weight * (b - a));
  }
}

void ThirdLightSteps::evaluate_band(std::size_t task, std::span<const double> positions, std::size_t ndim,
                                    std::size_t worker) {
  LikelihoodWorkspace& ws = *workspaces_[worker];
  std::vector<double>& theta = theta_[worker];
  const std::size_t j = index_[task];
  const Range range = ranges_[j];
  const double middle = 0.5 * (range.low + range.high);
  const std::size_t n = active_.size();
  double* nodes = nodes_.data() + task * 3 * n;
  // One model run at each walker's own l3 and at the farthest of the range's ends and middle.
  ws.evaluator.clear();
  for (std::size_t i = 0; i < n; ++i) {
    std::copy_n(positions.data() + active_[i] * ndim, ndim, theta.begin());
    const double p = theta[j];
    // The two of the range's ends and middle farthest from p: every node at least a quarter of
    // the range from p.
    std::array<double, 3> fixed{range.low, middle, range.high};
    std::sort(fixed.begin(), fixed.end(), [p](double x, double y) { return std::abs(x - p) > std::abs(y - p); });
    nodes[3 * i] = p;
    nodes[3 * i + 1] = fixed[0];
    nodes[3 * i + 2] = fixed[1];
    ws.evaluator.add_position(theta);
    theta[j] = fixed[0];
    ws.evaluator.add_position(theta);
  }
  std::vector<float>& model = model_[task];
  model.resize(2 * n * kModelGridSize);
  const std::span<const float> run = ws.evaluator.model_curves(band_[task]);
  std::copy(run.begin(), run.end(), model.begin());
  // The band scored at the three nodes, the third's curve from the other two.
  std::vector<float>& curves = curves_[worker];
  curves.resize(3 * n * kModelGridSize);
  ws.evaluator.clear();
  for (std::size_t i = 0; i < n; ++i) {
    std::copy_n(positions.data() + active_[i] * ndim, ndim, theta.begin());
    const std::span<const float> c0(model.data() + 2 * i * kModelGridSize, kModelGridSize);
    const std::span<const float> cf(model.data() + (2 * i + 1) * kModelGridSize, kModelGridSize);
    std::copy(c0.begin(), c0.end(), curves.begin() + static_cast<std::ptrdiff_t>(3 * i * kModelGridSize));
    std::copy(cf.begin(), cf.end(), curves.begin() + static_cast<std::ptrdiff_t>((3 * i + 1) * kModelGridSize));
    curve_between(c0, cf, nodes[3 * i], nodes[3 * i + 1], nodes[3 * i + 2],
                  std::span<float>(curves.data() + (3 * i + 2) * kModelGridSize, kModelGridSize));
    for (std::size_t k = 0; k < 3; ++k) {
      theta[j] = nodes[3 * i + k];
      ws.evaluator.add_position(theta);
    }
  }
  if ((*problem_.curves)[band_[task]].empty()) band_terms(problem_, band_[task], ws, {});  // names the band
  band_terms_of_curves(problem_, band_[task], ws, curves, std::span<double>(values_.data() + task * 3 * n, 3 * n));
}

void ThirdLightSteps::evaluate_new(std::size_t band, std::span<const double> positions, std::size_t ndim,
                                   std::size_t worker) {
  LikelihoodWorkspace& ws = *workspaces_[worker];
  std::vector<double>& theta = theta_[worker];
  const std::size_t n = active_.size();
  const auto found = std::find(band_.begin(), band_.end(), band);
  const std::span<double> out(drawn_values_.data() + band * n, n);
  if (found == band_.end()) {
    // A band without a drawn l3: its term at the walkers' positions.
    ws.evaluator.clear();
    for (std::size_t i = 0; i < n; ++i) ws.evaluator.add_position(positions.subspan(active_[i] * ndim, ndim));
    band_terms(problem_, band, ws, out);
    return;
  }
  const std::size_t task = static_cast<std::size_t>(found - band_.begin());
  const std::vector<float>& model = model_[task];
  const double* nodes = nodes_.data() + task * 3 * n;
  std::vector<float>& curves = curves_[worker];  // this worker may not have scored the nodes
  curves.resize(std::max(curves.size(), n * kModelGridSize));
  ws.evaluator.clear();
  for (std::size_t i = 0; i < n; ++i) {
    std::copy_n(positions.data() + active_[i] * ndim, ndim, theta.begin());
    theta[index_[task]] = drawn_[task * n + i];
    ws.evaluator.add_position(theta);
    curve_between(std::span<const float>(model.data() + 2 * i * kModelGridSize, kModelGridSize),
                  std::span<const float>(model.data() + (2 * i + 1) * kModelGridSize, kModelGridSize), nodes[3 * i],
                  nodes[3 * i + 1], drawn_[task * n + i],
                  std::span<float>(curves.data() + i * kModelGridSize, kModelGridSize));
  }
  band_terms_of_curves(problem_, band, ws, std::span<const float>(curves.data(), n * kModelGridSize), out);
}

void ThirdLightSteps::for_each_band(std::size_t tasks, const std::function<void(std::size_t, std::size_t)>& run) {
  if (pool_ != nullptr && pool_->size() > 1 && tasks > 1) {
    pool_->parallel_for(tasks, run);
  } else {
    for (std::size_t task = 0; task < tasks; ++task) run(task, 0);
  }
}

void ThirdLightSteps::update(std::span<double> positions, std::size_t ndim, std::span<const std::size_t> walkers,
                             std::span<double> log_probs, double beta, std::mt19937_64& rng) {
  if (band_.empty() || walkers.empty()) return;
  if (walkers.size() > capacity_)
    throw std::invalid_argument("third-light steps: " + std::to_string(walkers.size()) +
                                " walkers exceed the capacity of " + std::to_string(capacity_));
  active_.clear();
  for (const std::size_t w : walkers)
    if (std::isfinite(log_probs[w])) active_.push_back(w);
  if (active_.empty()) return;
  const std::size_t n = active_.size(), tasks = band_.size();
  nodes_.resize(tasks * 3 * n);
  values_.resize(tasks * 3 * n);
  drawn_.resize(tasks * n);
  const std::size_t bands = problem_.curves->size();
  drawn_values_.resize(bands * n);
  model_.resize(tasks);
  for_each_band(tasks, [&](std::size_t task, std::size_t worker) { evaluate_band(task, positions, ndim, worker); });

  // The draws, in walker order and band order, on this thread.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t task = 0; task < tasks; ++task) {
      const std::size_t j = index_[task];
      const std::size_t at = (task * n + i) * 3;
      const std::array<double, 3> x{nodes_[at], nodes_[at + 1], nodes_[at + 2]};
      const std::array<double, 3> y{values_[at], values_[at + 1], values_[at + 2]};
      drawn_[task * n + i] = x[0];
      Quadratic fit = quadratic_through(x, y);
      if (problem_.priors != nullptr)
        for (const ThetaPrior& prior : *problem_.priors)
          if (prior.index == j) {
            const double prior_precision = 1.0 / (prior.sd * prior.sd);
            fit.slope -= (x[0] - prior.mean) * prior_precision;
            fit.curvature -= 0.5 * prior_precision;
          }
      // A band that does not pin its l3 (no curvature, or a numerical failure): left as it is,
      // which, decided by the other coordinates alone, keeps the target too.
      if (!(std::isfinite(fit.slope) && std::isfinite(fit.curvature) && fit.curvature < 0.0)) continue;
      const double precision = -2.0 * fit.curvature;
      const double mean = x[0] + fit.slope / precision;
      const double drawn =
          truncated_normal(mean, 1.0 / std::sqrt(beta * precision), ranges_[j].low, ranges_[j].high, rng);
      drawn_[task * n + i] = drawn;
    }
  }

  // Every band's log-likelihood at the new positions (a free l3's band from its curve at the drawn
  // value, any other band by a model run), summed afresh in band order with the prior's terms, as
  // the log-probability itself is: so the stored values stay those of the positions and no
  // rounding builds up from step to step. Then the positions change.
  for_each_band(bands, [&](std::size_t band, std::size_t worker) { evaluate_new(band, positions, ndim, worker); });
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t w = active_[i];
    for (std::size_t task = 0; task < tasks; ++task) positions[w * ndim + index_[task]] = drawn_[task * n + i];
    double total = 0.0;
    for (std::size_t band = 0; band < bands; ++band) total += drawn_values_[band * n + i];
    log_probs[w] = total + log_prior_terms(positions.subspan(w * ndim, ndim), problem_);
  }
}

}  // namespace cbfit
