/*
 * Turns the absolute errors of exported ONNX models on held-out rows into summary figures and
 * markdown tables. hard_corner_section drives the rest: it pools the corner sets with concatenate,
 * takes the per-band summaries from band_errors and the bootstrap ranges from p99_with_spread, and
 * formats both as table cells. Sorting in error_stats and selection in quantile use the same
 * interpolation between ranks, so the two give the same p99 for the same errors. Nothing is kept
 * between calls.
 */
#include "held_out_errors.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <stdexcept>

#include "model_metadata.h"
#include "ort_runner.h"

namespace cbfit::train {

// Takes its vector by value because it sorts it. The rank q * (n - 1) is fractional: for five
// errors and q = 0.99 it is 3.96, giving e[3] + 0.96 * (e[4] - e[3]). An empty input yields three
// zeros.
ErrorStats error_stats(std::vector<double> e) {
  if (e.empty()) return {};
  std::sort(e.begin(), e.end());
  const auto at = [&e](double q) {
    const double pos = q * static_cast<double>(e.size() - 1);
    const auto lo = static_cast<std::size_t>(std::floor(pos));
    // With a single error lo is already the last index, so the upper neighbour is clamped to stay
    // inside the vector.
    const std::size_t hi = std::min(lo + 1, e.size() - 1);
    return e[lo] + (pos - static_cast<double>(lo)) * (e[hi] - e[lo]);
  };
  return {at(0.5), at(0.99), e.back()};
}

namespace {

// The q-quantile with the interpolation of error_stats, by selection; reorders `v`.
double quantile(std::vector<double>& v, double q) {
  // Needs a non-empty `v`: size() - 1 is unsigned and would wrap around at zero.
  const double pos = q * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(lo), v.end());
  const double below = v[lo];
  if (lo + 1 >= v.size()) return below;
  // nth_element leaves nothing smaller than v[lo] behind position lo, so the smallest value of
  // that tail is the next rank, without a full sort.
  const double above = *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(lo) + 1, v.end());
  return below + (pos - static_cast<double>(lo)) * (above - below);
}

std::string sci_short(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1e", v);
  return buf;
}

// "p99 (low-high)" for a report cell.
std::string with_spread(const PercentileSpread& s) {
  return sci(s.p99) + " (" + sci_short(s.low) + "-" + sci_short(s.high) + ")";
}

}  // namespace

// The errors must lie set by set, kPhases in a row, because a draw copies such a block whole. With
// `resamples` 0 the p99 is still computed, while low and high stay 0.
PercentileSpread p99_with_spread(const std::vector<double>& abs_errors, std::size_t resamples, std::uint64_t seed) {
  if (abs_errors.empty() || abs_errors.size() % kPhases != 0) {
    throw std::runtime_error("p99_with_spread: expected whole sets of " + std::to_string(kPhases) + " errors");
  }
  const std::size_t sets = abs_errors.size() / kPhases;
  // quantile reorders its argument, so it works on a copy; abs_errors has to keep its set order
  // for the draws below.
  std::vector<double> work = abs_errors;
  PercentileSpread out;
  out.p99 = quantile(work, 0.99);
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, sets - 1);
  std::vector<double> figures;
  for (std::size_t b = 0; b < resamples; ++b) {
    work.clear();
    for (std::size_t i = 0; i < sets; ++i) {
      // Sets are drawn with replacement: one may enter a draw several times and another not at
      // all. Index 2 starts at error 2 * kPhases.
      const auto first = abs_errors.begin() + static_cast<std::ptrdiff_t>(pick(rng) * kPhases);
      work.insert(work.end(), first, first + static_cast<std::ptrdiff_t>(kPhases));
    }
    figures.push_back(quantile(work, 0.99));
  }
  // Guards quantile against an empty vector. With 200 figures the low rank is 0.05 * 199 = 9.95,
  // so it lies between the 10th and 11th smallest.
  if (!figures.empty()) {
    out.low = quantile(figures, 0.05);
    out.high = quantile(figures, 0.95);
  }
  return out;
}

std::string sci(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2e", v);
  return buf;
}

BandErrors band_errors(Ort::Env& env, const std::filesystem::path& models, const TrainingSet& set,
                       const std::string& band) {
  BandErrors out;
  out.band = band;
  std::vector<double> flux = flux_errors(env, models / (band + "_lc.onnx"), set, band);
  for (double& e : flux) e = std::abs(e);
  out.flux = error_stats(std::move(flux));

  // The band's position in the set's own list, which may differ from the order in which a report
  // lists its bands.
  const auto it = std::find(set.bands.begin(), set.bands.end(), band);
  const auto b = static_cast<std::size_t>(it - set.bands.begin());
  OrtRunner pb(env, models / (band + "_pblum.onnx"));
  const auto pred =
      pb.run(model_inputs_f32(set), static_cast<std::int64_t>(set.rows), static_cast<std::int64_t>(kParams));
  for (std::size_t i = 0; i < 2; ++i) {
    std::vector<double> err;
    // The model returns two values per row, l1 then l2, so the l2 of row 3 is pred[7]. Widening to
    // double before subtracting adds no rounding to the prediction.
    for (std::size_t r = 0; r < set.rows; ++r) err.push_back(std::abs(double{pred[r * 2 + i]} - set.lfrac_at(r, b, i)));
    (i == 0 ? out.l1 : out.l2) = error_stats(std::move(err));
  }
  return out;
}

// The first set fixes the bands and physics the others must share. Band lists are compared with
// their order, since the values are appended as they lie and a different order would mix up bands.
TrainingSet concatenate(const std::vector<const TrainingSet*>& sets) {
  if (sets.empty()) throw std::runtime_error("no sets to join");
  TrainingSet out;
  out.bands = sets.front()->bands;
  out.physics = sets.front()->physics;
  for (const TrainingSet* s : sets) {
    if (s->bands != out.bands) throw std::runtime_error("the sets to join have different bands");
    if (s->physics != out.physics) throw std::runtime_error("the sets to join were made with different physics");
    out.rows += s->rows;
    out.inputs.insert(out.inputs.end(), s->inputs.begin(), s->inputs.end());
    out.flux.insert(out.flux.end(), s->flux.begin(), s->flux.end());
    out.lfrac.insert(out.lfrac.end(), s->lfrac.begin(), s->lfrac.end());
    out.r1r2pot.insert(out.r1r2pot.end(), s->r1r2pot.begin(), s->r1r2pot.end());
  }
  return out;
}

std::string hard_corner_section(Ort::Env& env, const std::filesystem::path& models, const TrainingSet& uniform,
                                const std::vector<NamedSet>& corners, const std::vector<std::string>& bands) {
  std::vector<const TrainingSet*> parts;
  for (const NamedSet& c : corners) parts.push_back(&c.set);
  // Throws when `corners` is empty, because concatenate refuses an empty list.
  const TrainingSet pooled = concatenate(parts);
  std::ostringstream md;
  md << "## Hard corners\n\n"
     << "Corner sets are synthesised like the held-out set, but each draws its Latin hypercube from a slice of "
        "the box at one of its hard edges (the other parameters over the whole box). The uniform held-out set ("
     << uniform.rows << " sets) and the corner sets pooled (" << pooled.rows << " sets) are reported separately:\n\n"
     << "| corner | sets | design |\n|---|---|---|\n";
  // Runs the model again because band_errors returns summaries alone, while the bootstrap needs
  // the single errors in set order.
  const auto abs_flux_errors = [&](const TrainingSet& set, const std::string& band) {
    std::vector<double> e = flux_errors(env, models / (band + "_lc.onnx"), set, band);
    for (double& v : e) v = std::abs(v);
    return e;
  };
  for (const NamedSet& c : corners) md << "| " << c.name << " | " << c.set.rows << " | " << c.design << " |\n";
  md << "\nIn brackets: the 5-95 % range of the p99 over 200 bootstrap draws of whole sets.\n\n"
        "| band | flux median, uniform | flux median, corners | flux p99, uniform | flux p99, corners | corners / "
        "uniform | l1 p99, uniform | l1 p99, corners | l2 p99, uniform | l2 p99, corners |\n"
        "|---|---|---|---|---|---|---|---|---|---|\n";
  // Filled while the first table is being written and printed afterwards, since a markdown table
  // cannot be interrupted by rows of another.
  std::vector<std::vector<PercentileSpread>> per_corner(bands.size());
  for (std::size_t i = 0; i < bands.size(); ++i) {
    const BandErrors u = band_errors(env, models, uniform, bands[i]);
    const BandErrors c = band_errors(env, models, pooled, bands[i]);
    char ratio[16];
    std::snprintf(ratio, sizeof ratio, "%.2f", c.flux.p99 / u.flux.p99);
    md << "| " << bands[i] << " | " << sci(u.flux.median) << " | " << sci(c.flux.median) << " | "
       << with_spread(p99_with_spread(abs_flux_errors(uniform, bands[i]))) << " | "
       << with_spread(p99_with_spread(abs_flux_errors(pooled, bands[i]))) << " | " << ratio << " | " << sci(u.l1.p99)
       << " | " << sci(c.l1.p99) << " | " << sci(u.l2.p99) << " | " << sci(c.l2.p99) << " |\n";
    for (const NamedSet& corner : corners)
      per_corner[i].push_back(p99_with_spread(abs_flux_errors(corner.set, bands[i])));
  }
  md << "\nFlux p99 of each corner on its own:\n\n| band |";
  for (const NamedSet& c : corners) md << " " << c.name << " |";
  md << "\n|---|";
  for (std::size_t k = 0; k < corners.size(); ++k) md << "---|";
  md << "\n";
  for (std::size_t i = 0; i < bands.size(); ++i) {
    md << "| " << bands[i] << " |";
    for (const PercentileSpread& v : per_corner[i]) md << " " << with_spread(v) << " |";
    md << "\n";
  }
  md << "\n";
  return md.str();
}

}  // namespace cbfit::train
