#pragma once
// What a surrogate must not make up, measured on exported files with ONNX Runtime: the
// synthesiser leaves a curve (and the light fractions) unchanged when the spot has radius 0 or
// relteff 1, and makes spot-free curves symmetric about phase 0, F(k) = F(99 - k) on the grid.
// For every set of `set`, its model row with radius 0 is the spot-free reference; `variations`
// rows each then redraw the unused spot inputs uniformly in the validity box (half with radius 0
// and colat, long, relteff redrawn, half with relteff 1 and colat, long, radius redrawn), and the
// largest change of any output against the reference is that set's figure.
// Deterministic for a seed. Errors: Ort::Exception / std::runtime_error (missing files).
#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "training_set.h"

namespace cbfit::train {

struct SpotFreeFigures {
  std::string band;
  double flux_change_max = 0.0;     // over sets: the largest change of the curve
  double flux_change_median = 0.0;  // median over sets of each set's largest change
  double asymmetry_p99 = 0.0;       // |F(k) - F(99 - k)| over the reference curves and phases
  double asymmetry_max = 0.0;
  double fraction_change_max = 0.0;  // l1 and l2 (when the light-fraction file is there, else 0)
};

// `models` holds <band>_lc.onnx and, optionally, <band>_pblum.onnx.
SpotFreeFigures spot_free_figures(Ort::Env& env, const std::filesystem::path& models, const TrainingSet& set,
                                  const std::string& band, int variations = 8, std::uint64_t seed = 1);

}  // namespace cbfit::train
