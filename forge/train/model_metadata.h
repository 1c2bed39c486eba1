#pragma once
// The custom metadata our model files carry (keys and formats as the fitting program reads them):
//   cbfit.validity_box       every model: the box the training design covers, per parameter
//   cbfit.flux_rms_error     light-curve models: RMS of (model - synthesised flux) on held-out sets
//   cbfit.flux_error_factor  light-curve models: a factor F (100 x k) with F F^T ~ the held-out
//                            second moment of that error across the 100 grid phases
//   cbfit.synth_physics      light-curve and light-fraction models: the synthesiser's physics of
//                            the training data, "atmosphere=...,ld_law=...,ld_table=..." (and with
//                            model atmospheres total_mass, period); the files' "physics" attribute
// and the held-out measurement behind the last two. The error is exactly what the likelihood
// compares: the file's output (third light included) minus the synthesised normalised flux at
// the grid phases. Its second moment is taken about zero, so a systematic offset counts as error.
// The factor keeps the leading eigenvectors of that 100 x 100 matrix, scaled by the square root
// of their eigenvalues, and as many as are needed for the requested share of its trace.
// Errors: std::runtime_error naming the file or the bad argument.
#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "model_file.h"
#include "training_set.h"

namespace cbfit::train {

inline constexpr const char* kSynthPhysicsKey = "cbfit.synth_physics";
// Light-curve and light-fraction files of the gated form (pipeline.h, SurrogateForm): "gated".
// Files of the plain form do not carry the key.
inline constexpr const char* kSurrogateFormKey = "cbfit.surrogate_form";

// The share of the error's trace the shipped factors keep.
inline constexpr double kFactorTraceShare = 0.99;

// The model input rows (float32, sets x 10) of a synthesised set, as the fitting program feeds them.
std::vector<float> model_inputs_f32(const TrainingSet& set);

// model - synthesised flux for every set and grid phase of `band` (sets x 100, row-major), the
// file run with ONNX Runtime.
std::vector<double> flux_errors(Ort::Env& env, const std::filesystem::path& lc_file, const TrainingSet& set,
                                const std::string& band);

struct FluxErrorModel {
  double rms = 0.0;                 // over all sets and phases
  std::size_t rank = 0;             // columns of the factor
  std::vector<double> factor;       // kPhases x rank, row-major
  std::vector<double> eigenvalues;  // of the second-moment matrix, largest first (all kPhases)
  double captured = 0.0;            // share of the trace the factor keeps
};

// Eigen-decomposition of a symmetric n x n matrix (row-major), cyclic Jacobi: eigenvalues largest
// first, and the matching unit eigenvectors as the columns of an n x n row-major matrix. Each
// vector's entry of largest magnitude is made positive, so the result is reproducible.
struct SymmetricEigen {
  std::vector<double> values;
  std::vector<double> vectors;
};
SymmetricEigen symmetric_eigen(std::vector<double> matrix, std::size_t n);

// The factor of `errors` (sets x kPhases) keeping at least `trace_share` of the trace.
FluxErrorModel flux_error_model(std::span<const double> errors, double trace_share = kFactorTraceShare);

// Share of the trace of `errors`' second moment that lies in the span of the factor's columns:
// on errors the factor was not measured on this tests whether its directions carry over.
double captured_share(const FluxErrorModel& model, std::span<const double> errors);

// Metadata values.
enum class ModelFamily { light_curve, light_fraction, radius };
std::string validity_box_json(ModelFamily family);
std::string flux_error_factor_json(const FluxErrorModel& model);
std::string decimal_text(double value);  // 6 significant digits
// `physics`: the training set's (TrainingSet::physics); none written when it is empty (toy sets)
// or for the radius model (geometry only).
onnx_export::MetadataEntries model_metadata(ModelFamily family, const FluxErrorModel* flux_error,
                                            const std::vector<std::string>& physics = {});

}  // namespace cbfit::train
