#pragma once
// The held-out accuracy report of the exported surrogates (ACCURACY.md). The exported files are
// run with ONNX Runtime on every held-out row, so the figures describe exactly what ships.
// Errors: std::runtime_error / Ort::Exception (missing files, unwritable report).
#include <onnxruntime_cxx_api.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "held_out_errors.h"
#include "pipeline.h"
#include "training_set.h"

namespace cbfit::train {

struct ReportContext {
  std::filesystem::path out_dir;  // holds the exported files; the report goes there
  std::vector<std::string> bands;
  bool with_lc = true, with_pblum = true, with_r1r2 = true;
  std::string settings;                                 // markdown lines describing the run
  std::string notes;                                    // markdown lines from the training
  std::vector<std::pair<std::string, double>> timings;  // seconds per model family
  double check_difference = 0.0;
  std::string extra_sections;  // markdown sections placed before the verdict
};

std::string describe_options(const PipelineOptions& opt, std::size_t train_rows, std::size_t radius_rows);

// Writes out_dir/ACCURACY.md and returns its path.
std::filesystem::path write_accuracy_report(Ort::Env& env, const TrainingSet& holdout, const ReportContext& ctx);

}  // namespace cbfit::train
