#pragma once
// The surrogate training pipeline: reads a synthesised training set, trains the light-curve,
// light-fraction and radius networks with LibTorch, exports every model as ONNX, checks each
// exported file with ONNX Runtime against LibTorch, and writes an accuracy report on a held-out
// set.
//
// Models and their exact structure:
//  * light curves: one network shared by all bands, 10 -> depth x width -> bands x K, predicting
//    per-band principal-component coefficients of the curve without third light,
//    F0 = (F - l3) / (1 - l3). Each band's file carries the shared hidden layers, its own K rows
//    of the last layer, its fixed PCA basis (MatMul + Add) and the exact mixing
//    F = (1 - l3) F0 + l3. Bands put in groups of their own (lc_groups) train a network per group
//    instead, each exactly as a run of that group's bands alone would; a file's size and cost
//    stay the same, only fewer bands share its hidden layers.
//  * light fractions: one shared network predicting l1_0 = l1 / (1 - l3) per band; each file
//    returns l1 = (1 - l3) l1_0 and l2 = (1 - l3)(1 - l1_0) (the sum rule holds exactly; when the
//    data break it, both fractions are learnt separately).
//  * radius model: (q, f) unscaled -> r1, r2, pot, trained on the training set or on sets of its
//    own (geometry-only files are cheap, see cbfit-synth generate --geometry-only). It is seeded
//    on its own, so it trains to the same file whether or not the other models train in the run.
// In the gated form (SurrogateForm) the light-curve and light-fraction networks are each a pair,
// spot-free and spot, combined in the graph as described there.
// Input and output standardisation are baked into each file. Output: out_dir/<band>_lc.onnx,
// out_dir/<band>_pblum.onnx, out_dir/model_r1_r2.onnx and out_dir/ACCURACY.md. Every file carries
// its validity box in its metadata; with a held-out set, each light-curve file also carries its
// held-out error across phase (model_metadata.h).
// A family that is skipped keeps the files already in out_dir; the report measures those files too.
// Deterministic for a fixed seed and thread count. Progress goes to stderr.
// Errors: std::runtime_error (bad data, a failed export check, unwritable files, a checkpoint of
// another training); TrainingPaused at the time limit.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mlp.h"

namespace cbfit::train {

// The light-curve and light-fraction networks' form.
//  plain: one network on the whole input row.
//  gated: out = plain(x without the spot) + g(x) spot(x), g = (1 - cos radius)(relteff - 1), so a
//    spot of radius 0 or relteff 1 leaves the output exactly as without a spot; the light curves'
//    spot-free part is a mirrored half curve, so spot-free curves are exactly symmetric about
//    phase 0 (F(k) = F(99 - k)). Files record it in their metadata (cbfit.surrogate_form).
enum class SurrogateForm { plain, gated };

struct FamilyOptions {
  bool enabled = true;
  std::int64_t width = 256;
  std::int64_t depth = 3;
  onnx_export::Activation activation = onnx_export::Activation::kTanh;
  FitOptions fit;
};

// A held-out set of a corner design, reported beside the uniform held-out set.
struct CornerFile {
  std::string name;
  std::filesystem::path file;
  std::string design;  // what the design covers, for the report
};

struct PipelineOptions {
  std::vector<std::filesystem::path> train_files;  // their completed rows, one file after the other
  // The radius model's own training sets (empty: train_files). With the light-curve and
  // light-fraction models skipped, train_files may then be empty.
  std::vector<std::filesystem::path> radius_train_files;
  // Weight of pot against r1 and r2 (1 each) in the radius model's loss, on standardised outputs.
  double radius_pot_weight = 1.0;
  std::filesystem::path holdout_file;    // empty: no accuracy report and no error metadata
  std::vector<CornerFile> corner_files;  // hard-corner sets for the report (needs the holdout)
  std::filesystem::path out_dir;
  std::vector<std::string> bands;  // empty: every band of the training file
  // Groups of bands whose light-curve networks train apart: each group one network of its own,
  // the bands of no group one network together. A band may be in one group at most; bands of a
  // group that are not trained in the run are left out of it. Empty: one network for all bands.
  std::vector<std::vector<std::string>> lc_groups;
  std::size_t max_rows = 0;  // 0: all completed rows
  std::uint64_t seed = 1;
  int threads = 2;
  std::int64_t pca_components = 32;
  bool direction_features = true;  // light curves and fractions also see the spot's direction
  SurrogateForm form = SurrogateForm::plain;
  std::int64_t check_rows = 64;   // random rows of the export check
  double check_tolerance = 2e-5;  // absolute, ONNX Runtime vs LibTorch
  FamilyOptions lc;
  FamilyOptions pblum;
  FamilyOptions r1r2;
  // Each network's training state (mlp.h, Checkpoint), one file per network; a stopped run
  // continues from them, and a network whose training finished is loaded, not trained again.
  // Empty: none.
  std::filesystem::path checkpoint_dir;
  // With checkpoint_dir: the run pauses once this long has passed, after the current epoch
  // (TrainingPaused); the same run started again continues. Empty: no limit.
  std::optional<std::chrono::seconds> time_limit;
};

// The options the one-command regeneration uses (sized for about 30-40 min on two cores).
PipelineOptions default_pipeline_options();

struct PipelineResult {
  std::vector<std::filesystem::path> files;  // every file written, the report last
  double max_check_difference = 0.0;         // largest |ONNX Runtime - LibTorch| seen
};

PipelineResult run_pipeline(const PipelineOptions& options);

}  // namespace cbfit::train
