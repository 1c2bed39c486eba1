/*
 * Evaluates the posterior with the free third lights integrated out, and afterwards draws those
 * lights back in for each recorded step. log_prob cuts a batch into turns; evaluate_turn drops
 * rows outside the bounds, widens the rest to full theta rows, has evaluate_piece fill per-band
 * buffers, and sums the bands into one value per row. The terms behind each value go into known_,
 * keyed by the reduced row, and complete looks them up there to draw the lights without another
 * model run. The buffers and known_ are shared by these calls, so log_prob and complete must not
 * overlap on one object.
 */
#include "fitting/marginal_third_lights.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "fitting/third_light_steps.h"
#include "sampler/random_draws.h"
#include "util/errors.h"

namespace cbfit {

// Splits theta into integrated and kept coordinates once, so that all later calls can rely on
// index_, kept_ and integrated_ agreeing. A prior on an integrated light is refused because the
// closed forms take its prior as flat over the range.
MarginalThirdLights::MarginalThirdLights(const FitProblem& problem, std::span<const Range> ranges, std::size_t capacity,
                                         ThreadPool* pool, std::size_t max_pieces)
    : problem_(problem),
      ranges_(ranges.begin(), ranges.end()),
      capacity_(capacity),
      pool_(pool),
      max_pieces_(std::max<std::size_t>(max_pieces, 1)) {
  if (capacity_ == 0) throw std::invalid_argument("marginal third lights: the capacity must be at least 1");
  const ParameterLayout& layout = *problem.layout;
  if (ranges_.size() != layout.free_count())
    throw std::invalid_argument("marginal third lights: the ranges do not cover theta");
  // Theta holds the free shared parameters first, then the free third lights in band order, so the
  // walk over the bands starts after the free shared ones. With 5 free shared parameters and bands
  // free, fixed, free, the two lights sit at places 5 and 6.
  std::size_t at = 0;
  for (const auto& fixed : layout.shared) at += fixed.has_value() ? 0 : 1;
  integrated_.assign(layout.l3.size(), -1);
  for (std::size_t b = 0; b < layout.l3.size(); ++b) {
    if (layout.l3[b].has_value()) continue;
    // A free light whose range has no width stays among the kept coordinates: its log width would
    // be minus infinity in joint_marginal. Its band keeps -1 in integrated_ and is evaluated like
    // a band with a fixed light, but it still takes up a place in theta.
    if (ranges_[at].high > ranges_[at].low) {
      integrated_[b] = static_cast<std::ptrdiff_t>(index_.size());
      index_.push_back(at);
    }
    ++at;
  }
  for (std::size_t k = 0; k < ranges_.size(); ++k)
    if (std::find(index_.begin(), index_.end(), k) == index_.end()) {
      // kept_ and kept_ranges_ grow together and in theta order; reduce, expand and the bounds
      // test all depend on that shared order.
      kept_.push_back(k);
      kept_ranges_.push_back(ranges_[k]);
    }
  if (problem.priors != nullptr)
    for (const ThetaPrior& prior : *problem.priors)
      if (std::find(index_.begin(), index_.end(), prior.index) != index_.end())
        throw std::invalid_argument("marginal third lights: a prior on an integrated third light");
  for (const std::size_t k : index_) integrated_ranges_.push_back(ranges_[k]);
  if (problem.joint_model_error != nullptr) joint_rank_ = problem.joint_model_error->rank;
  const std::size_t workers = pool_ != nullptr ? pool_->size() : 1;
  for (std::size_t w = 0; w < workers; ++w) {
    // Each workspace has room for a full turn, because a single piece may hold all the positions
    // of one.
    workspaces_.push_back(std::make_unique<LikelihoodWorkspace>(problem_, capacity_));
    scratch_.emplace_back();
  }
}

// Runs the model with one light at the low and then the high end of its range, the other
// coordinates unchanged, and predicts the high curve from the low one. The runs alternate low,
// high per row, which is why the curves of row r are found at 2r and 2r + 1.
void MarginalThirdLights::check_third_light_law(std::span<const double> positions) const {
  const std::size_t dim = full_dim();
  const std::size_t rows = std::min<std::size_t>(positions.size() / dim, 4);
  LikelihoodWorkspace ws(problem_, 2 * rows);
  std::vector<double> theta(dim);
  for (std::size_t b = 0; b < integrated_.size(); ++b) {
    if (integrated_[b] < 0) continue;
    const std::size_t j = index_[static_cast<std::size_t>(integrated_[b])];
    const Range range = ranges_[j];
    ws.evaluator.clear();
    for (std::size_t r = 0; r < rows; ++r)
      for (const double l3 : {range.low, range.high}) {
        std::copy_n(positions.begin() + static_cast<std::ptrdiff_t>(r * dim), dim, theta.begin());
        theta[j] = l3;
        ws.evaluator.add_position(theta);
      }
    const std::span<const float> curves = ws.evaluator.model_curves(b);
    double worst = 0.0;
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t k = 0; k < kModelGridSize; ++k) {
        const double low = curves[2 * r * kModelGridSize + k], high = curves[(2 * r + 1) * kModelGridSize + k];
        // Solves low = (1 - l3) F0 + l3 for F0, which needs a low end other than 1. With a range
        // of 0.2 to 0.5 and a low flux of 0.84, F0 is 0.64 / 0.8 = 0.8, and the flux expected at
        // the high end is 0.8 + 0.5 * 0.2 = 0.9.
        const double base = (low - range.low) / (1.0 - range.low);
        worst = std::max(worst, std::abs(high - (base + range.high * (1.0 - base))));
      }
    if (!(worst <= kThirdLightLawTolerance))
      throw ModelError((*problem_.lc_sessions)[b].file().string() + ": its light curve strays by " +
                       std::to_string(worst) + " from (1 - l3) F0 + l3, more than \"third_light_steps\": " +
                       "\"marginal\" allows (" + std::to_string(kThirdLightLawTolerance) + ")");
  }
}

std::vector<double> MarginalThirdLights::reduce(std::span<const double> positions) const {
  const std::size_t rows = positions.size() / full_dim();
  std::vector<double> out;
  out.reserve(rows * reduced_dim());
  for (std::size_t r = 0; r < rows; ++r)
    for (const std::size_t k : kept_) out.push_back(positions[r * full_dim() + k]);
  return out;
}

// Undoes reduce, apart from the integrated entries, whose values are gone from a reduced row. They
// get their low ends, so a model run sees a defined value within the range and a row that cannot
// be completed still has one.
void MarginalThirdLights::expand(std::span<const double> reduced, std::span<double> full) const {
  for (std::size_t j = 0; j < kept_.size(); ++j) full[kept_[j]] = reduced[j];
  for (const std::size_t k : index_) full[k] = ranges_[k].low;
}

// The key is the raw bytes of the row, so a lookup succeeds only for bit-identical coordinates. A
// row recomputed with different rounding misses, which costs complete a new evaluation but does
// not alter the result.
std::string MarginalThirdLights::key_of(std::span<const double> reduced) const {
  std::string key(reduced.size() * sizeof(double), '\0');
  std::memcpy(key.data(), reduced.data(), key.size());
  return key;
}

// Handles positions first to last - 1 of one band. Pieces run at the same time without a lock
// because each writes its own stretch of the [band][position] buffers and uses only its worker's
// workspace and scratch.
void MarginalThirdLights::evaluate_piece(std::size_t band, std::size_t first, std::size_t last, std::size_t worker) {
  LikelihoodWorkspace& ws = *workspaces_[worker];
  const std::size_t n = inside_.size(), dim = full_dim();
  ws.evaluator.clear();
  for (std::size_t i = first; i < last; ++i)
    ws.evaluator.add_position(std::span<const double>(expanded_).subspan(i * dim, dim));
  const std::size_t at = band * n + first, count = last - first, width = 2 * joint_rank_;
  if (integrated_[band] >= 0) {
    const std::span<double> joint =
        joint_rank_ > 0 ? std::span(band_joint_).subspan(at * width, count * width) : std::span<double>{};
    band_third_light_terms(problem_, band, ws, scratch_[worker], std::span(band_terms_).subspan(at, count), joint);
  } else {
    band_terms(problem_, band, ws, std::span(band_values_).subspan(at, count));
    // A band without an integrated light has no v, so only the first K of its 2K slots are
    // written; evaluate_turn skips the other half for such bands.
    for (std::size_t i = 0; i < count && joint_rank_ > 0; ++i)
      std::copy_n(ws.joint_y.begin() + static_cast<std::ptrdiff_t>(i * joint_rank_), joint_rank_,
                  band_joint_.begin() + static_cast<std::ptrdiff_t>((at + i) * width));
  }
}

// The bands' separate quadratics are added first, then half the squared length of y0 - V l, the
// part that couples them. joint_marginal uses this at the peak and complete at the drawn lights,
// so both share the same constants.
double MarginalThirdLights::joint_value(const Terms& terms, std::span<const double> l) const {
  const std::size_t k = joint_rank_;
  double total = -0.5 * problem_.joint_model_error->log_det_l2;
  for (std::size_t b = 0; b < l.size(); ++b) {
    const ThirdLightTerms& t = terms.l3[b];
    total += t.peak - 0.5 * t.precision * (l[b] - t.mean) * (l[b] - t.mean);
  }
  double projected = 0.0;
  for (std::size_t a = 0; a < k; ++a) {
    double y = terms.joint_y0[a];
    for (std::size_t b = 0; b < l.size(); ++b) y -= l[b] * terms.joint_v[b * k + a];
    projected += y * y;
  }
  return total + 0.5 * projected;
}

double MarginalThirdLights::joint_marginal(Terms& terms) const {
  // L(l) = const + h^T l - l^T A l / 2 with A = diag(a) - V^T V and h = diag(a) mu - V^T y0.
  const std::size_t m = index_.size(), k = joint_rank_;
  std::vector<double> precision(m * m), linear(m);
  for (std::size_t b = 0; b < m; ++b) {
    double vy = 0.0;
    for (std::size_t a = 0; a < k; ++a) vy += terms.joint_v[b * k + a] * terms.joint_y0[a];
    // Collects the terms linear in this light. With one light of precision 4 and mean 0.5, y0 =
    // 0.2 and v = 1, the linear term is 4 * 0.5 - 0.2 = 1.8 and the precision 4 - 1 = 3, which
    // puts the coupled peak at 0.6 instead of 0.5.
    linear[b] = terms.l3[b].precision * terms.l3[b].mean - vy;
    for (std::size_t c = 0; c < m; ++c) {
      double vv = 0.0;
      for (std::size_t a = 0; a < k; ++a) vv += terms.joint_v[b * k + a] * terms.joint_v[c * k + a];
      precision[b * m + c] = (b == c ? terms.l3[b].precision : 0.0) - vv;
    }
  }
  terms.normal = make_box_normal(precision, linear);
  // Without a positive definite precision there is no normal to integrate. The row gets minus
  // infinity, and complete skips such rows before it would dereference the normal.
  if (!terms.normal) return -std::numeric_limits<double>::infinity();
  double log_widths = 0.0;
  for (const Range& range : integrated_ranges_) log_widths += std::log(range.high - range.low);
  // The integral in logs: the value at the peak, plus the normal's full volume, plus the share of
  // it inside the box, minus the log widths that turn the flat priors into densities.
  return joint_value(terms, terms.normal->mean) +
         0.5 * (static_cast<double>(m) * std::log(2.0 * std::numbers::pi) - terms.normal->log_det_precision) +
         log_box_mass(*terms.normal, integrated_ranges_) - log_widths;
}

// Works on at most capacity_ rows. Rows outside the bounds get their minus infinity at once and
// leave no entry in known_, a fact complete uses to recognise them.
void MarginalThirdLights::evaluate_turn(std::span<const double> positions, std::span<double> out) {
  const std::size_t rows = out.size(), dim = reduced_dim(), full = full_dim();
  inside_.clear();
  for (std::size_t r = 0; r < rows; ++r) {
    if (inside_bounds(positions.subspan(r * dim, dim), kept_ranges_))
      inside_.push_back(r);
    else
      out[r] = -std::numeric_limits<double>::infinity();
  }
  const std::size_t n = inside_.size();
  if (n == 0) return;
  expanded_.resize(n * full);
  for (std::size_t i = 0; i < n; ++i)
    expand(positions.subspan(inside_[i] * dim, dim), std::span(expanded_).subspan(i * full, full));
  const std::size_t bands = problem_.curves->size();
  band_values_.resize(bands * n);
  band_terms_.resize(bands * n);
  band_joint_.resize(bands * n * 2 * joint_rank_);
  // Each band's positions in `pieces` runs of consecutive positions, by the batch alone.
  const std::size_t pieces = std::min(n, (piece_count(bands * n, max_pieces_) + bands - 1) / bands);
  // Task numbers run band by band. The integer bounds cover the positions without gap or overlap:
  // 10 positions in 3 pieces give 0 to 3, 3 to 6 and 6 to 10, each end excluded. As pieces does
  // not exceed n, no piece is empty.
  const auto run = [this, n, pieces](std::size_t task, std::size_t worker) {
    const std::size_t band = task / pieces, piece = task % pieces;
    evaluate_piece(band, piece * n / pieces, (piece + 1) * n / pieces, worker);
  };
  if (pool_ != nullptr && pool_->size() > 1 && bands * pieces > 1)
    pool_->parallel_for(bands * pieces, run);
  else
    for (std::size_t task = 0; task < bands * pieces; ++task) run(task, 0);
  // Summed on this thread in band order.
  for (std::size_t i = 0; i < n; ++i) {
    Terms terms;
    terms.l3.resize(index_.size());
    if (joint_rank_ > 0) {
      const std::size_t k = joint_rank_;
      terms.joint_y0.assign(k, 0.0);
      terms.joint_v.assign(index_.size() * k, 0.0);
      for (std::size_t band = 0; band < bands; ++band) {
        const double* y = &band_joint_[(band * n + i) * 2 * k];
        // Every band adds to the projection, fixed lights included, because the shared model error
        // is common to all of them. The sum must be complete before joint_marginal squares it.
        for (std::size_t a = 0; a < k; ++a) terms.joint_y0[a] += y[a];
        if (integrated_[band] < 0) {
          terms.fixed += band_values_[band * n + i];
          continue;
        }
        const auto at = static_cast<std::size_t>(integrated_[band]);
        terms.l3[at] = band_terms_[band * n + i];
        std::copy_n(y + k, k, terms.joint_v.begin() + static_cast<std::ptrdiff_t>(at * k));
      }
      terms.fixed += log_prior_terms(std::span<const double>(expanded_).subspan(i * full, full), problem_);
      terms.used = completions_;
      out[inside_[i]] = terms.fixed + joint_marginal(terms);
      // The terms are moved into the map only after the value has been computed from them. A row
      // seen before has its entry replaced, which also renews its age.
      known_.insert_or_assign(key_of(positions.subspan(inside_[i] * dim, dim)), std::move(terms));
      continue;
    }
    double total = 0.0;
    for (std::size_t band = 0; band < bands; ++band) {
      if (integrated_[band] < 0) {
        terms.fixed += band_values_[band * n + i];
        continue;
      }
      const auto k = static_cast<std::size_t>(integrated_[band]);
      terms.l3[k] = band_terms_[band * n + i];
      // Without a shared model error the bands are independent, so the integral over all lights is
      // a product and its logarithm a plain sum over bands.
      total += marginal_third_light(terms.l3[k], ranges_[index_[k]]);
    }
    terms.fixed += log_prior_terms(std::span<const double>(expanded_).subspan(i * full, full), problem_);
    terms.used = completions_;
    out[inside_[i]] = total + terms.fixed;
    known_.insert_or_assign(key_of(positions.subspan(inside_[i] * dim, dim)), std::move(terms));
  }
}

void MarginalThirdLights::log_prob(std::span<const double> positions, std::span<double> out) {
  const std::size_t dim = reduced_dim();
  // With a capacity of 100, a batch of 250 rows goes in turns of 100, 100 and 50.
  for (std::size_t first = 0; first < out.size(); first += capacity_) {
    const std::size_t count = std::min(capacity_, out.size() - first);
    evaluate_turn(positions.subspan(first * dim, count * dim), out.subspan(first, count));
  }
}

// Expects the rows and values that log_prob dealt with. Rows are taken in order and a row with a
// non-finite value uses no random numbers, so the draws depend on the generator's state and the
// rows alone.
void MarginalThirdLights::complete(std::span<const double> positions, std::span<const double> log_probs,
                                   std::span<double> full, std::span<double> joint, std::mt19937_64& rng) {
  const std::size_t rows = log_probs.size(), dim = reduced_dim(), full_width = full_dim();
  for (std::size_t r = 0; r < rows; ++r) {
    const std::span<const double> row = positions.subspan(r * dim, dim);
    const std::span<double> out = full.subspan(r * full_width, full_width);
    expand(row, out);
    if (!std::isfinite(log_probs[r])) {
      joint[r] = -std::numeric_limits<double>::infinity();
      continue;
    }
    const std::string key = key_of(row);
    auto found = known_.find(key);
    if (found == known_.end()) {
      // No longer kept (a walker long at a hotter level, say): evaluated once more.
      double value = 0.0;
      evaluate_turn(row, std::span<double>(&value, 1));
      // The lookup is repeated because the insertion may have rehashed the map, which invalidates
      // iterators.
      found = known_.find(key);
      if (found == known_.end()) {  // outside the bounds after all
        joint[r] = -std::numeric_limits<double>::infinity();
        continue;
      }
    }
    Terms& terms = found->second;
    // Renews the entry's age. The clean-up after the loop runs at every 16th completion and drops
    // entries older than kKeptCompletions, so an entry last used at count 0 survives the pass at
    // 64 and goes at 80.
    terms.used = completions_;
    if (joint_rank_ > 0) {
      drawn_.resize(index_.size());
      const BoxDrawKind kind = draw_in_box(*terms.normal, integrated_ranges_, rng, drawn_);
      ++draw_counts_[static_cast<std::size_t>(kind)];
      for (std::size_t k = 0; k < index_.size(); ++k) out[index_[k]] = drawn_[k];
      joint[r] = terms.fixed + joint_value(terms, drawn_);
      continue;
    }
    double total = terms.fixed;
    for (std::size_t k = 0; k < index_.size(); ++k) {
      const ThirdLightTerms& t = terms.l3[k];
      const Range range = ranges_[index_[k]];
      // The conditional is a normal of standard deviation 1 / sqrt(precision), so a precision of
      // 400 gives 0.05. With a precision of 0 the data say nothing about this light, and the draw
      // is uniform over its range.
      const double l3 = t.precision > 0.0
                            ? truncated_normal(t.mean, 1.0 / std::sqrt(t.precision), range.low, range.high, rng)
                            : range.low + uniform01(rng) * (range.high - range.low);
      out[index_[k]] = l3;
      total += t.peak - 0.5 * t.precision * (l3 - t.mean) * (l3 - t.mean);
    }
    joint[r] = total;
  }
  // Now and then, the terms not used for kKeptCompletions completions go.
  if (++completions_ % 16 == 0)
    std::erase_if(known_, [this](const auto& entry) { return completions_ - entry.second.used > kKeptCompletions; });
}

// The returned function holds a plain pointer to this object, which must therefore outlive it and
// stay where it is. The last argument is ignored, as the object shares out its own work among the
// pool's workers.
BatchLogProbFn MarginalThirdLights::log_prob_fn() {
  return [this](std::span<const double> positions, std::span<double> out, std::size_t) { log_prob(positions, out); };
}

StepCompletion MarginalThirdLights::completion() {
  return StepCompletion{full_dim(), [this](std::span<const double> positions, std::span<const double> log_probs,
                                           std::span<double> full, std::span<double> joint,
                                           std::mt19937_64& rng) { complete(positions, log_probs, full, joint, rng); }};
}

}  // namespace cbfit
