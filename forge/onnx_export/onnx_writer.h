#pragma once
// Writer of feed-forward surrogate networks as ONNX files.
//
// A FeedForwardNet describes, in float32, the whole computation from the model input row to the
// model output row:
//   x  = [input, sin a cos b, sin a sin b, cos a]        (optional direction features, a and b
//                                                          angles from two input columns)
//   x  = x * input_scale + input_shift                   (optional, per column of x)
//   h  = act_k(h W_k^T + b_k)  for every dense layer k     (Gemm, weights stored [n_out][n_in])
//   y  = h B + c                                         (optional fixed linear output basis)
//   y  = y[:, output_gather]                             (optional: e.g. a half curve mirrored)
//   y  = y + g(input) z                                  (optional spot term: z from a branch of
//                                                          its own, g the spot gate below)
//   y  = y * output_scale + output_shift                 (optional, per output column)
//   y  = (1 - s l3) y + s l3   or   y = (1 - s l3) y     (optional third-light mixing; l3 is the
//                                                          raw input column `column`, s a scale)
// The graph has one input "input" float32 [N, n_in] and one output "output" float32 [N, n_out],
// N a symbolic batch dimension. Files use IR version 8 and the default-domain opset 13.
//
// The direction features take four nodes, and the input scaling takes none:
//   t = input A^T + c             (Gemm: the five angles a+b, a-b, a+b+pi/2, a-b+pi/2, a+pi/2)
//   s = sin t                     (Sin)
//   x = [input, s]                (Concat)
// and the first dense layer's weights absorb both the products that turn s into the unit vector
// (sin a cos b = (s0 + s1)/2, sin a sin b = (s3 - s2)/2, cos a = s4) and the input scaling. The
// result equals the formula above to float32 rounding (the angles are summed in float32 before
// the sine). Without direction features the scaling is a Mul and an Add in front of the first
// layer.
// Serialisation is deterministic: the same net gives the same bytes.
// Errors: inconsistent shapes throw std::invalid_argument; a file that cannot be written throws
// std::runtime_error naming the path. All functions are pure and thread-safe.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cbfit::onnx_export {

enum class Activation { kNone, kTanh, kSilu };

struct DenseLayer {
  std::int64_t n_in = 0;
  std::int64_t n_out = 0;
  std::vector<float> weight;  // row-major [n_out][n_in], as torch::nn::Linear stores it
  std::vector<float> bias;    // [n_out]
  Activation activation = Activation::kNone;
};

// Per-column affine map x * scale + shift.
struct ColumnAffine {
  std::vector<float> scale;
  std::vector<float> shift;
};

// Fixed linear map from n_coef network outputs to n_out values: y = h B + c.
struct OutputBasis {
  std::int64_t n_coef = 0;
  std::int64_t n_out = 0;
  std::vector<float> matrix;  // row-major [n_coef][n_out]
  std::vector<float> offset;  // [n_out]
};

enum class ThirdLightKind {
  kFlux,      // y -> (1 - l3) y + l3: a normalised light curve diluted by third light
  kFraction,  // y -> (1 - l3) y: a light fraction of the binary's own light
};

struct ThirdLightMix {
  std::int64_t column = 9;  // input column holding the (scaled) third light
  float scale = 0.6F;       // l3 = scale * input[column]
  ThirdLightKind kind = ThirdLightKind::kFlux;
};

// The unit vector of a direction given by a polar angle a = a_scale * input[a_column] and an
// azimuth b = b_scale * input[b_column] (radians), appended to the input as three columns.
struct DirectionFeatures {
  std::int64_t a_column = 5;
  float a_scale = 3.14159265F;  // colat / 180 -> colat in radians
  std::int64_t b_column = 6;
  float b_scale = 6.28318531F;  // long / 360 -> long in radians
};
inline constexpr std::int64_t kDirectionFeatureWidth = 3;

// The spot gate g = (1 - cos(radius_scale * input[radius_column])) * (input[relteff_column] - 1):
// exactly 0 for a spot of radius 0 or of the photosphere's temperature, in float32 too.
struct SpotGate {
  std::int64_t radius_column = 7;
  float radius_scale = 1.04719755F;  // radius / 60 -> radius in radians
  std::int64_t relteff_column = 8;
};

// A second branch from the same input row whose output, times the spot gate, is added to the main
// branch's: its own direction features, input scaling, dense layers and output basis (as above).
// Its tensors and nodes carry the prefix "spot_".
struct SpotTerm {
  std::optional<DirectionFeatures> direction;
  std::optional<ColumnAffine> input_affine;
  std::vector<DenseLayer> layers;  // at least one
  std::optional<OutputBasis> basis;
  SpotGate gate;
};

struct FeedForwardNet {
  std::int64_t n_in = 0;
  std::optional<DirectionFeatures> direction;
  std::optional<ColumnAffine> input_affine;
  std::vector<DenseLayer> layers;  // at least one
  std::optional<OutputBasis> basis;
  // Empty: none. Otherwise the columns of the main branch's output the row is made of (Gather).
  std::vector<std::int64_t> output_gather;
  std::optional<SpotTerm> spot_term;
  std::optional<ColumnAffine> output_affine;
  std::optional<ThirdLightMix> third_light;
  std::string doc;  // free text stored as the model's doc_string
  // Custom metadata (ONNX metadata_props), written in this order; keys must be unique.
  std::vector<std::pair<std::string, std::string>> metadata;
};

// Number of angles the direction features take the sine of (see above).
inline constexpr std::int64_t kDirectionAngleCount = 5;

// The columns that mirror a half curve of `half` values (0, 1, ..., half - 1, half - 1, ..., 0)
// into a full one whose value k equals value 2 half - 1 - k exactly.
std::vector<std::int64_t> mirror_gather(std::int64_t half);

// Width of the final output row of `net` (after the basis and the gather, if any).
std::int64_t output_width(const FeedForwardNet& net);

// The serialised ONNX ModelProto of `net`.
std::string serialize_onnx(const FeedForwardNet& net);

// Writes serialize_onnx(net) to `path` (replacing it), creating no directories.
void write_onnx(const FeedForwardNet& net, const std::filesystem::path& path);

// Evaluates `net` on one input row in double precision from the float32 parameters: a reference
// for checks of exported files. Throws std::invalid_argument if row.size() != net.n_in.
std::vector<double> evaluate_reference(const FeedForwardNet& net, const std::vector<double>& row);

}  // namespace cbfit::onnx_export
