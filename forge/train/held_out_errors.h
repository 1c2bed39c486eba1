#pragma once
// Errors of exported model files on a synthesised held-out set, run with ONNX Runtime exactly as
// shipped, and their summary statistics. Shared by the training report and cbfit-model-files.
// Errors: std::runtime_error / Ort::Exception (missing files, a band the set lacks).
#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "training_set.h"

namespace cbfit::train {

// Median, 99th percentile and maximum of a set of errors (linear interpolation between ranks).
struct ErrorStats {
  double median = 0.0, p99 = 0.0, max = 0.0;
};
ErrorStats error_stats(std::vector<double> errors);

// The 99th percentile of absolute errors laid out as sets x kPhases, and its spread: the 5th and
// 95th percentiles of the same figure over `resamples` bootstrap draws of whole sets (the errors
// of one set are correlated, so sets are drawn, not single values). Deterministic for a seed.
struct PercentileSpread {
  double p99 = 0.0, low = 0.0, high = 0.0;
};
PercentileSpread p99_with_spread(const std::vector<double>& abs_errors, std::size_t resamples = 200,
                                 std::uint64_t seed = 1);

// Absolute errors of one band: flux over every set and grid phase, l1 and l2 over every set.
struct BandErrors {
  std::string band;
  ErrorStats flux, l1, l2;
};
// `models` holds <band>_lc.onnx and <band>_pblum.onnx.
BandErrors band_errors(Ort::Env& env, const std::filesystem::path& models, const TrainingSet& set,
                       const std::string& band);

std::string sci(double v);  // "%.2e"

// A held-out set of one design, with a short name and what the design covers.
struct NamedSet {
  std::string name;
  std::string design;
  TrainingSet set;
};

// The rows of several sets of the same bands, one after the other.
TrainingSet concatenate(const std::vector<const TrainingSet*>& sets);

// Markdown section "## Hard corners": the uniform held-out set beside the corner sets pooled,
// band by band (flux median and p99, l1 and l2 p99, and the ratio of the flux p99s), then the
// flux p99 of every corner on its own.
std::string hard_corner_section(Ort::Env& env, const std::filesystem::path& models, const TrainingSet& uniform,
                                const std::vector<NamedSet>& corners, const std::vector<std::string>& bands);

}  // namespace cbfit::train
