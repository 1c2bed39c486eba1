#pragma once
// A plain feed-forward network in LibTorch, its training loop, and its conversion to the ONNX
// writer's description. Single-threaded use per network; LibTorch's own intra-op threads are
// set by the caller (torch::set_num_threads). Errors surface as c10::Error / std::runtime_error.
#include <torch/torch.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "onnx_writer.h"

namespace cbfit::train {

struct MlpShape {
  std::int64_t n_in = 10;
  std::int64_t width = 256;
  std::int64_t depth = 3;  // hidden layers
  std::int64_t n_out = 1;
  onnx_export::Activation activation = onnx_export::Activation::kTanh;
};

class MlpImpl : public torch::nn::Module {
 public:
  explicit MlpImpl(const MlpShape& shape);
  torch::Tensor forward(torch::Tensor x);
  const MlpShape& shape() const { return shape_; }
  const std::vector<torch::nn::Linear>& linears() const { return linears_; }

 private:
  MlpShape shape_;
  std::vector<torch::nn::Linear> linears_;
};
TORCH_MODULE(Mlp);

// The fixed parts of a gated network (GatedNet) for `bands` groups of `width` outputs each.
struct GatedParts {
  std::int64_t bands = 1;
  std::int64_t width = 1;
  // Per-column scaling of each network's input (float32 [1, n_in] each); the plain network's
  // input is the model row alone, the spot network's may have the direction columns appended.
  torch::Tensor plain_scale, plain_shift, spot_scale, spot_shift;
  // Output bases: plain [bands, k_plain, h] with offset [bands, h], then the columns `gather`
  // ([width] long, h == width when undefined); spot [bands, k_spot, width], offset [bands, width].
  torch::Tensor plain_basis, plain_offset, gather, spot_basis, spot_offset;
  onnx_export::SpotGate gate;
};

// A network whose spot-free part cannot depend on the spot: per band,
//   out = (plain(x without spot) B_p + c_p)[gather] + g(x) (spot(x) B_s + c_s),
// g the spot gate of onnx_writer.h (exactly 0 at radius 0 or relteff 1). plain's input scaling
// feeds 0 for the spot's columns; its basis and gather can make the output mirror-symmetric.
// forward takes the model rows (float32 [n, 10], direction columns appended when the spot
// network's scaling has 13 columns) and returns [n, bands * width].
class GatedNetImpl : public torch::nn::Module {
 public:
  GatedNetImpl(const MlpShape& plain, const MlpShape& spot, GatedParts parts);
  torch::Tensor forward(torch::Tensor rows);
  const Mlp& plain() const { return plain_; }
  const Mlp& spot() const { return spot_; }
  const GatedParts& parts() const { return parts_; }
  std::string shape_text() const;

 private:
  Mlp plain_, spot_;
  GatedParts parts_;
};
TORCH_MODULE(GatedNet);

struct FitOptions {
  std::string name;  // for the progress log
  int epochs = 100;  // Adam epochs with a cosine learning-rate decay
  std::int64_t batch = 256;
  double lr = 2e-3;
  double lr_final = 2e-5;
  int lbfgs_steps = 0;  // full-batch L-BFGS steps after Adam (small problems only)
  // L-BFGS ends a step once the loss changes, or the largest gradient component is, below this.
  // 0: LibTorch's defaults (1e-9 on the change, 1e-7 on the gradient), which end every step at
  // once when the loss itself is below about 1e-7.
  double lbfgs_tolerance = 0.0;
  // The Adam steps' loss: the mean over the batch's rows of r^loss_power, r a row's weighted sum
  // of squared errors, divided by the batch's mean r to the power loss_power - 1 (so that its
  // gradients keep the size of the plain loss's). 1: the weighted mean squared error; above 1 the
  // rows the network fits worst count more.
  double loss_power = 1.0;
};

// Where a training keeps its state, so that a run stopped part-way (killed, or paused at a
// deadline) continues where it was. The file holds the network, the optimiser, the epochs done
// and the global torch generator's state at an epoch's end, and is written whole or not at all.
// A run from it gives exactly the network of an uninterrupted run (same threads). It stays
// after the training ends: a later run of the same training loads it instead of training.
struct Checkpoint {
  std::filesystem::path file;  // empty: no checkpoint
  std::string label;           // what is trained (e.g. the bands), part of the training's identity
  // Past this time, the training stops after its current epoch (at least one epoch per run),
  // saves its state and throws TrainingPaused.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::chrono::seconds save_every{60};  // the state is also saved this often, for hard stops
};

// Whether a checkpoint's stored identity (the label, the network's shape, the fit options and the
// data's element counts, sums and sums of squares, as text) names the training `current` names.
// The sums may differ by a relative kIdentitySumTolerance: LibTorch adds in an order that depends
// on its thread count, and a training resumed with other threads is the same training.
inline constexpr double kIdentitySumTolerance = 1e-9;
[[nodiscard]] bool same_training(std::string_view stored, std::string_view current);

// A training stopped at its checkpoint's deadline; its state is in the checkpoint file.
class TrainingPaused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Minimises mean over rows of sum_j weight_j (net(x)_j - y_j)^2 on float32 tensors x [n, n_in],
// y [n, n_out], weight [n_out]. Rows are visited in an order drawn from the global torch seed.
// Logs one line per epoch (or every few epochs) to stderr. Returns the final full-set loss.
// With a checkpoint: continues from its file when there is one; a file of another training (other
// shape, options, data or label) is refused with std::runtime_error naming it; TrainingPaused at
// the deadline.
double fit(Mlp& net, const torch::Tensor& x, const torch::Tensor& y, const torch::Tensor& weight,
           const FitOptions& options, const Checkpoint& checkpoint = {});
// The same for a gated network; x are its raw rows (GatedNetImpl::forward).
double fit(GatedNet& net, const torch::Tensor& x, const torch::Tensor& y, const torch::Tensor& weight,
           const FitOptions& options, const Checkpoint& checkpoint = {});

// The dense layers of `net` for the writer; the last layer keeps only output rows
// [out_begin, out_end) (all rows when out_end is 0).
std::vector<onnx_export::DenseLayer> dense_layers(const Mlp& net, std::int64_t out_begin = 0, std::int64_t out_end = 0);

// A float32 CPU tensor's values as a vector (contiguous copy).
std::vector<float> to_vector(const torch::Tensor& t);

}  // namespace cbfit::train
