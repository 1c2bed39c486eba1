/*
 * Measures how far exported models change where the spot should have no effect. Each set becomes a
 * block of consecutive rows, its spot-free reference first and its variations after it, and all
 * blocks go through ONNX Runtime in one batch. The same batch then feeds the light-curve file and,
 * when present, the light-fraction file, so both are judged on identical inputs. The result is
 * deterministic because one seeded generator makes every draw in a fixed order; reordering the
 * draws changes the figures for a given seed.
 */
#include "spot_free_checks.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "held_out_errors.h"
#include "model_metadata.h"
#include "ort_runner.h"
#include "parameters/model_contract.h"

namespace cbfit::train {
namespace {

// Columns of the spot inputs within a model row of kParams values.
constexpr std::size_t kColat = 5, kLong = 6, kRadius = 7, kRelteff = 8;

// A value drawn uniformly in parameter `p`'s box, as its model-row entry.
float draw(std::mt19937_64& rng, std::size_t p) {
  // The bounds are in physical units while a model row is scaled, so the draw is divided by the
  // column's divisor afterwards.
  const ParameterBound& b = kValidityBox[p];
  return static_cast<float>(std::uniform_real_distribution<double>(b.low, b.high)(rng) / kModelRowDivisors[p]);
}

}  // namespace

SpotFreeFigures spot_free_figures(Ort::Env& env, const std::filesystem::path& models, const TrainingSet& set,
                                  const std::string& band, int variations, std::uint64_t seed) {
  const std::size_t n = set.rows;
  // At least one variation is made even for zero or a negative count; the default 8 gives blocks
  // of 9 rows.
  const auto per_set = static_cast<std::size_t>(std::max(variations, 1)) + 1;
  // Rows: each set's reference, then its variations.
  std::vector<float> rows = model_inputs_f32(set);
  std::vector<float> all;
  all.reserve(n * per_set * kParams);
  std::mt19937_64 rng(seed);
  for (std::size_t r = 0; r < n; ++r) {
    std::vector<float> reference(rows.begin() + static_cast<std::ptrdiff_t>(r * kParams),
                                 rows.begin() + static_cast<std::ptrdiff_t>((r + 1) * kParams));
    reference[kRadius] = 0.0F;
    all.insert(all.end(), reference.begin(), reference.end());
    for (std::size_t v = 1; v < per_set; ++v) {
      std::vector<float> row = reference;
      row[kColat] = draw(rng, kColat);
      row[kLong] = draw(rng, kLong);
      // Odd variations keep the reference's radius of 0 and even ones set relteff to 1, so 8
      // variations split four and four.
      if (v % 2 == 1) {
        row[kRelteff] = draw(rng, kRelteff);
      } else {
        row[kRelteff] = 1.0F;
        row[kRadius] = draw(rng, kRadius);
      }
      all.insert(all.end(), row.begin(), row.end());
    }
  }
  const auto total = static_cast<std::int64_t>(n * per_set);
  SpotFreeFigures out;
  out.band = band;
  // The largest change of each set's outputs (width values per row) against its reference.
  const auto changes = [&](const std::vector<float>& y, std::size_t width) {
    // Block r starts at row r * per_set, so its reference is there and variation v lies v rows
    // further on.
    std::vector<double> per_set_change(n, 0.0);
    for (std::size_t r = 0; r < n; ++r) {
      const float* ref = &y[r * per_set * width];
      for (std::size_t v = 1; v < per_set; ++v) {
        const float* var = ref + v * width;
        for (std::size_t k = 0; k < width; ++k) {
          per_set_change[r] = std::max(per_set_change[r], std::abs(double{var[k]} - double{ref[k]}));
        }
      }
    }
    return per_set_change;
  };
  {
    OrtRunner runner(env, models / (band + "_lc.onnx"));
    const auto y = runner.run(all, total, static_cast<std::int64_t>(kParams));
    // One value per set, so the median below is over sets and not over phases.
    const auto change = changes(y, kPhases);
    const ErrorStats st = error_stats(change);
    out.flux_change_max = st.max;
    out.flux_change_median = st.median;
    std::vector<double> asymmetry;
    asymmetry.reserve(n * kPhases);
    // Only the reference rows count here. Phase 0 pairs with 99, 1 with 98, and each pair enters
    // twice, which leaves the maximum as it is.
    for (std::size_t r = 0; r < n; ++r) {
      const float* ref = &y[r * per_set * kPhases];
      for (std::size_t k = 0; k < kPhases; ++k)
        asymmetry.push_back(std::abs(double{ref[k]} - double{ref[kPhases - 1 - k]}));
    }
    const ErrorStats a = error_stats(std::move(asymmetry));
    out.asymmetry_p99 = a.p99;
    out.asymmetry_max = a.max;
  }
  const auto fractions = models / (band + "_pblum.onnx");
  // Without a light-fraction file, fraction_change_max keeps its default of 0.
  if (std::filesystem::exists(fractions)) {
    OrtRunner runner(env, fractions);
    const auto y = runner.run(all, total, static_cast<std::int64_t>(kParams));
    out.fraction_change_max = error_stats(changes(y, 2)).max;
  }
  return out;
}

}  // namespace cbfit::train
