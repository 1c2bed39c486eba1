/*
 * Builds the plain and gated networks, trains them and copies their weights out for the ONNX
 * writer. Both fit overloads hand over to fit_network, which runs mini-batch Adam, then optional
 * full-batch L-BFGS, and returns the loss over all rows. With a checkpoint file, training_identity
 * describes the run, read_checkpoint restores an earlier state before the first epoch, and
 * write_checkpoint saves it at epoch ends and after training. LibTorch's default CPU generator is
 * shared global state: the row orders come from it, so it is saved along with the network and the
 * optimiser.
 */
#include "mlp.h"

#include <ATen/CPUGeneratorImpl.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>

namespace cbfit::train {

// Makes depth + 1 linear layers: the default shape gives 10 to 256, 256 to 256 twice, and 256 to
// 1; depth 0 leaves a single linear map. register_module makes the weights visible to parameters()
// and save(), under names that also key them in a checkpoint.
MlpImpl::MlpImpl(const MlpShape& shape) : shape_(shape) {
  std::int64_t w_in = shape.n_in;
  for (std::int64_t k = 0; k <= shape.depth; ++k) {
    const std::int64_t w_out = k == shape.depth ? shape.n_out : shape.width;
    linears_.push_back(register_module("linear" + std::to_string(k), torch::nn::Linear(w_in, w_out)));
    w_in = w_out;
  }
}

torch::Tensor MlpImpl::forward(torch::Tensor x) {
  for (std::size_t k = 0; k < linears_.size(); ++k) {
    x = linears_[k]->forward(x);
    // The output layer stays linear; dense_layers exports it with kNone to match.
    if (k + 1 == linears_.size()) break;
    x = shape_.activation == onnx_export::Activation::kSilu ? torch::silu(x) : torch::tanh(x);
  }
  return x;
}

// Registering both networks puts their weights under the optimiser and into checkpoints. The
// tensors in `parts` are not registered, so they stay constant in training and must be supplied
// again when a run is resumed.
GatedNetImpl::GatedNetImpl(const MlpShape& plain, const MlpShape& spot, GatedParts parts)
    : plain_(plain), spot_(spot), parts_(std::move(parts)) {
  register_module("plain", plain_);
  register_module("spot", spot_);
}

torch::Tensor GatedNetImpl::forward(torch::Tensor rows) {
  const GatedParts& p = parts_;
  const std::int64_t n = rows.size(0);
  // The width of plain_scale decides how many leading columns the plain network sees: of a
  // 13-column row with a [1, 10] scale it gets the first 10, so appended direction columns cannot
  // reach it.
  const auto model_row = rows.slice(1, 0, p.plain_scale.size(1));
  // The flat output becomes [n, bands, k], k being inferred; the einsum then combines each band's
  // k coefficients with that band's own basis.
  const auto plain_coef = plain_->forward(model_row * p.plain_scale + p.plain_shift).view({n, p.bands, -1});
  auto plain_out = torch::einsum("nbk,bkh->nbh", {plain_coef, p.plain_basis}) + p.plain_offset;
  // An index may occur more than once in `gather`, which lets two output columns share one
  // computed value. This has to come before the sum, as spot_out is already `width` wide.
  if (p.gather.defined()) plain_out = plain_out.index_select(2, p.gather);
  const auto spot_coef = spot_->forward(rows * p.spot_scale + p.spot_shift).view({n, p.bands, -1});
  const auto spot_out = torch::einsum("nbk,bkh->nbh", {spot_coef, p.spot_basis}) + p.spot_offset;
  // The gate reads the raw columns, not the scaled network input, so its zeros fall exactly at
  // radius 0 and relteff 1. For a scaled radius of pi/3 and relteff 0.8 it is 0.5 * -0.2 = -0.1.
  const auto radius = rows.slice(1, p.gate.radius_column, p.gate.radius_column + 1) * p.gate.radius_scale;
  const auto contrast = rows.slice(1, p.gate.relteff_column, p.gate.relteff_column + 1) - 1.0F;
  const auto gate = ((1.0F - torch::cos(radius)) * contrast).unsqueeze(2);  // [n, 1, 1]
  // Flattened band after band: column h of band b ends up at b * width + h, the layout the targets
  // and weights must have too.
  return (plain_out + gate * spot_out).reshape({n, p.bands * p.width});
}

namespace {

std::string mlp_shape_text(const MlpShape& sh) {
  std::ostringstream id;
  id << sh.n_in << "x" << sh.width << "x" << sh.depth << "x" << sh.n_out << "|" << static_cast<int>(sh.activation);
  return id.str();
}

}  // namespace

std::string GatedNetImpl::shape_text() const {
  // The prefix and both inner shapes go into a checkpoint's identity, so a gated network does not
  // match a plain one.
  return "gated(" + mlp_shape_text(plain_->shape()) + "," + mlp_shape_text(spot_->shape()) + "," +
         std::to_string(parts_.bands) + "x" + std::to_string(parts_.width) + ")";
}

namespace {

// The identity's fields: the text between the separators '|' and ':'.
std::vector<std::string_view> identity_fields(std::string_view identity) {
  // The views point into `identity`, which must outlive them. The loop runs one step past the end
  // to close the last field: "a|1:2" gives "a", "1" and "2", and adjacent separators give an empty
  // field.
  std::vector<std::string_view> fields;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= identity.size(); ++i) {
    if (i == identity.size() || identity[i] == '|' || identity[i] == ':') {
      fields.push_back(identity.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  return fields;
}

// Accepts a field only if all of it is one finite number; "12", but not "12x" or "inf". Other text
// must therefore match exactly in same_training.
std::optional<double> whole_number(std::string_view field) {
  double value = 0.0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (error != std::errc() || end != field.data() + field.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

bool same_training(std::string_view stored, std::string_view current) {
  const std::vector<std::string_view> a = identity_fields(stored), b = identity_fields(current);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    const std::optional<double> x = whole_number(a[i]), y = whole_number(b[i]);
    // The tolerance is relative to the larger value: sums near 1e6 may differ by about 1e-3, while
    // 100 and 101 epochs are far apart and count as different trainings.
    if (!x || !y || !(std::abs(*x - *y) <= kIdentitySumTolerance * std::max(std::abs(*x), std::abs(*y)))) return false;
  }
  return true;
}

namespace {

// Mean weighted squared error over all rows, without loss_power, so runs with different powers
// report comparable figures. The chunks bound memory: 20000 rows go through as 8192, 8192 and
// 3616. It expects at least one row, as it divides by n.
template <class Net>
double full_loss(Net& net, const torch::Tensor& x, const torch::Tensor& y, const torch::Tensor& weight) {
  torch::NoGradGuard no_grad;
  double total = 0.0;
  const std::int64_t n = x.size(0);
  constexpr std::int64_t kChunk = 8192;
  for (std::int64_t s = 0; s < n; s += kChunk) {
    const std::int64_t e = std::min(n, s + kChunk);
    const auto d = net->forward(x.slice(0, s, e)) - y.slice(0, s, e);
    total += (d * d * weight).sum().template item<double>();
  }
  return total / static_cast<double>(n);
}

// What a checkpoint belongs to: the label, the network's shape, the fit options and a
// fingerprint of the data.
std::string training_identity(const std::string& shape, const torch::Tensor& x, const torch::Tensor& y,
                              const torch::Tensor& weight, const FitOptions& o, const std::string& label) {
  std::ostringstream id;
  // 17 significant digits let a double survive the trip through text unchanged.
  id << std::setprecision(17);
  // Summed in slices, so that no double-precision copy of a whole training set is ever made.
  const auto fingerprint = [&id](const torch::Tensor& t) {
    constexpr std::int64_t kSlice = std::int64_t{1} << 20;
    const auto flat = t.reshape({-1});
    double sum = 0.0, sum_of_squares = 0.0;
    for (std::int64_t s = 0; s < flat.numel(); s += kSlice) {
      const auto d = flat.slice(0, s, std::min(flat.numel(), s + kSlice)).to(torch::kFloat64);
      sum += d.sum().item<double>();
      sum_of_squares += d.square().sum().item<double>();
    }
    id << "|" << t.numel() << ":" << sum << ":" << sum_of_squares;
  };
  // The log name, the deadline and the save interval are left out, so they may change between runs
  // of one training.
  id << label << "|" << shape << "|" << o.epochs << "|" << o.batch << "|" << o.lr << "|" << o.lr_final << "|"
     << o.lbfgs_steps << "|" << o.lbfgs_tolerance;
  // Written only for a power other than 1. The extra field changes the field count, so
  // same_training refuses to mix such a run with a plain one.
  if (o.loss_power != 1.0) id << "|loss power " << o.loss_power;
  fingerprint(x);
  fingerprint(y);
  fingerprint(weight);
  return id.str();
}

// Counts whole epochs. Nothing is saved during L-BFGS, so a run stopped there resumes from the
// last saved Adam epoch.
struct SavedProgress {
  int epochs_done = 0;
  bool finished = false;  // Adam and L-BFGS both done
};

template <class Net>
void write_checkpoint(const std::filesystem::path& file, const std::string& identity, Net& net,
                      torch::optim::Adam& adam, SavedProgress progress) {
  torch::serialize::OutputArchive archive;
  archive.write("identity", c10::IValue(identity));
  archive.write("epochs_done", c10::IValue(static_cast<std::int64_t>(progress.epochs_done)));
  archive.write("finished", c10::IValue(progress.finished));
  torch::serialize::OutputArchive net_archive, adam_archive;
  net->save(net_archive);
  adam.save(adam_archive);
  archive.write("net", net_archive);
  archive.write("adam", adam_archive);
  {
    // This is a handle to the global generator, not a copy, hence the lock while its state is
    // read.
    auto generator = at::detail::getDefaultCPUGenerator();
    const std::lock_guard lock(generator.mutex());
    archive.write("generator", generator.get_state());
  }
  // Writes to a neighbouring ".part" file first and renames it over the target, so a stop during
  // the write leaves the previous checkpoint in place.
  std::filesystem::path part = file;
  part += ".part";
  std::filesystem::create_directories(file.parent_path());
  archive.save_to(part.string());
  std::filesystem::rename(part, file);
}

// Checks the identity before loading any state, so a refused file leaves net and adam untouched. A
// failure later on may leave them partly loaded; the exception must then end the training.
template <class Net>
SavedProgress read_checkpoint(const std::filesystem::path& file, const std::string& identity, Net& net,
                              torch::optim::Adam& adam) {
  // Torch reports a damaged archive with c10::Error, whose what() carries a backtrace, and a
  // missing entry with a std::runtime_error.
  const auto unreadable = [&file](const std::exception& e) {
    const auto* torch_error = dynamic_cast<const c10::Error*>(&e);
    return std::runtime_error("checkpoint " + file.string() +
                              " cannot be read: " + (torch_error ? torch_error->what_without_backtrace() : e.what()));
  };
  torch::serialize::InputArchive archive;
  c10::IValue stored_identity;
  try {
    archive.load_from(file.string());
    archive.read("identity", stored_identity);
  } catch (const std::exception& e) {
    throw unreadable(e);
  }
  if (!stored_identity.isString() || !same_training(stored_identity.toStringRef(), identity)) {
    throw std::runtime_error("checkpoint " + file.string() +
                             " belongs to another training (another model, options or data); remove it to start "
                             "this one afresh");
  }
  try {
    c10::IValue epochs_done, finished;
    archive.read("epochs_done", epochs_done);
    archive.read("finished", finished);
    torch::serialize::InputArchive net_archive, adam_archive;
    archive.read("net", net_archive);
    archive.read("adam", adam_archive);
    net->load(net_archive);
    adam.load(adam_archive);
    torch::Tensor generator_state;
    archive.read("generator", generator_state);
    {
      // Replaces whatever was drawn so far in this process, such as the initial weights, so the
      // next randperm continues the saved sequence.
      auto generator = at::detail::getDefaultCPUGenerator();
      const std::lock_guard lock(generator.mutex());
      generator.set_state(generator_state);
    }
    return {static_cast<int>(epochs_done.toInt()), finished.toBool()};
  } catch (const std::exception& e) {
    throw unreadable(e);
  }
}

template <class Net>
double fit_network(Net& net, const std::string& shape, const torch::Tensor& x, const torch::Tensor& y,
                   const torch::Tensor& weight, const FitOptions& o, const Checkpoint& checkpoint) {
  const std::int64_t n = x.size(0);
  // Rounds up: 1000 rows in batches of 256 make 4 steps, the last with 232 rows.
  const std::int64_t steps_per_epoch = (n + o.batch - 1) / o.batch;
  const double total_steps = static_cast<double>(std::max<std::int64_t>(1, o.epochs * steps_per_epoch));
  torch::optim::Adam adam(net->parameters(), torch::optim::AdamOptions(o.lr));
  const bool checkpointed = !checkpoint.file.empty();
  const std::string identity = checkpointed ? training_identity(shape, x, y, weight, o, checkpoint.label) : "";
  SavedProgress progress;
  if (checkpointed && std::filesystem::exists(checkpoint.file)) {
    progress = read_checkpoint(checkpoint.file, identity, net, adam);
    std::cerr << "[" << o.name << "] continuing from " << checkpoint.file.string() << " after " << progress.epochs_done
              << " of " << o.epochs << " epochs" << (progress.finished ? " (finished)" : "") << std::endl;
  }
  // A finished file skips both optimisers; the loss is computed afresh because the checkpoint does
  // not store it.
  if (progress.finished) {
    net->eval();
    return full_loss(net, x, y, weight);
  }
  const auto start = std::chrono::steady_clock::now();
  auto last_save = start;
  const int log_every = std::max(1, o.epochs / 20);
  // Resumes the step count too, so the learning rate continues along the same cosine instead of
  // starting over.
  std::int64_t step = progress.epochs_done * steps_per_epoch;
  net->train();
  for (int epoch = progress.epochs_done; epoch < o.epochs; ++epoch) {
    const auto order = torch::randperm(n, torch::kLong);
    double epoch_loss = 0.0;
    for (std::int64_t s = 0; s < n; s += o.batch) {
      const double t = static_cast<double>(step++) / total_steps;
      // Falls from lr at t = 0 towards lr_final at t = 1; with the default rates it is 1.01e-3
      // halfway.
      const double lr = o.lr_final + 0.5 * (o.lr - o.lr_final) * (1.0 + std::cos(std::numbers::pi * t));
      for (auto& group : adam.param_groups()) static_cast<torch::optim::AdamOptions&>(group.options()).lr(lr);
      const auto idx = order.slice(0, s, std::min(n, s + o.batch));
      const auto d = net->forward(x.index_select(0, idx)) - y.index_select(0, idx);
      const auto rows = (d * d * weight).sum(1);
      // Detaching the divisor makes it a constant for the gradient. For row errors 1 and 3 and
      // power 2 the loss is 5 / 2 = 2.5, against a plain mean of 2.
      const auto loss = o.loss_power == 1.0
                            ? rows.mean()
                            : rows.pow(o.loss_power).mean() / rows.mean().detach().pow(o.loss_power - 1.0);
      adam.zero_grad();
      loss.backward();
      adam.step();
      // Weighted by batch size, so a short last batch does not distort the epoch's mean.
      epoch_loss += loss.template item<double>() * static_cast<double>(idx.size(0));
    }
    if ((epoch + 1) % log_every == 0 || epoch + 1 == o.epochs) {
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::cerr << "[" << o.name << "] epoch " << epoch + 1 << "/" << o.epochs << "  loss " << std::scientific
                << std::setprecision(3) << epoch_loss / static_cast<double>(n) << std::defaultfloat << "  "
                << std::fixed << std::setprecision(1) << secs << " s" << std::defaultfloat << std::endl;
    }
    // After the last epoch there is neither a pause nor a save here: control goes on to L-BFGS and
    // the final checkpoint, even past the deadline.
    const bool more = epoch + 1 < o.epochs;
    if (!checkpointed || !more) continue;
    const auto now = std::chrono::steady_clock::now();
    const bool pause = checkpoint.deadline && now >= *checkpoint.deadline;
    // A pause saves regardless of the interval, because the exception below discards the state in
    // memory.
    if (pause || now - last_save >= checkpoint.save_every) {
      write_checkpoint(checkpoint.file, identity, net, adam, {epoch + 1, false});
      last_save = now;
    }
    if (pause) {
      throw TrainingPaused(o.name + " paused after " + std::to_string(epoch + 1) + " of " + std::to_string(o.epochs) +
                           " epochs; its state is in " + checkpoint.file.string());
    }
  }
  if (o.lbfgs_steps > 0) {
    auto lbfgs_options = torch::optim::LBFGSOptions(1.0).max_iter(20).history_size(50).line_search_fn("strong_wolfe");
    if (o.lbfgs_tolerance > 0) lbfgs_options.tolerance_grad(o.lbfgs_tolerance).tolerance_change(o.lbfgs_tolerance);
    torch::optim::LBFGS lbfgs(net->parameters(), lbfgs_options);
    for (int k = 0; k < o.lbfgs_steps; ++k) {
      // The line search may call this closure several times per iteration, so gradients are
      // cleared on each call. It uses all rows and the plain loss, whatever loss_power is. One
      // step runs up to 20 iterations, and the shared optimiser object carries its history into
      // the next step.
      lbfgs.step([&] {
        lbfgs.zero_grad();
        const auto d = net->forward(x) - y;
        auto loss = (d * d * weight).sum(1).mean();
        loss.backward();
        return loss;
      });
      if ((k + 1) % std::max(1, o.lbfgs_steps / 10) == 0 || k + 1 == o.lbfgs_steps) {
        std::cerr << "[" << o.name << "] lbfgs " << k + 1 << "/" << o.lbfgs_steps << "  loss " << std::scientific
                  << std::setprecision(3) << full_loss(net, x, y, weight) << std::defaultfloat << std::endl;
      }
    }
  }
  if (checkpointed) write_checkpoint(checkpoint.file, identity, net, adam, {o.epochs, true});
  net->eval();
  return full_loss(net, x, y, weight);
}

}  // namespace

double fit(Mlp& net, const torch::Tensor& x, const torch::Tensor& y, const torch::Tensor& weight, const FitOptions& o,
           const Checkpoint& checkpoint) {
  return fit_network(net, mlp_shape_text(net->shape()), x, y, weight, o, checkpoint);
}

double fit(GatedNet& net, const torch::Tensor& x, const torch::Tensor& y, const torch::Tensor& weight,
           const FitOptions& o, const Checkpoint& checkpoint) {
  return fit_network(net, net->shape_text(), x, y, weight, o, checkpoint);
}

// contiguous() matters because the values are read through a raw pointer in row-major order; a
// strided view would otherwise come out wrong.
std::vector<float> to_vector(const torch::Tensor& t) {
  const auto c = t.detach().to(torch::kFloat32).contiguous();
  return {c.data_ptr<float>(), c.data_ptr<float>() + c.numel()};
}

std::vector<onnx_export::DenseLayer> dense_layers(const Mlp& net, std::int64_t out_begin, std::int64_t out_end) {
  std::vector<onnx_export::DenseLayer> layers;
  const auto& lin = net->linears();
  for (std::size_t k = 0; k < lin.size(); ++k) {
    const bool last = k + 1 == lin.size();
    auto w = lin[k]->weight;
    auto b = lin[k]->bias;
    // Cuts the output layer alone; the hidden layers are exported whole. With 20 outputs per band,
    // [20, 40) keeps the second band's weight rows and biases.
    if (last && out_end > 0) {
      w = w.slice(0, out_begin, out_end);
      b = b.slice(0, out_begin, out_end);
    }
    onnx_export::DenseLayer l;
    // LibTorch stores a linear weight as [outputs, inputs], so the sizes are read in that order,
    // after the cut.
    l.n_out = w.size(0);
    l.n_in = w.size(1);
    l.weight = to_vector(w);
    l.bias = to_vector(b);
    l.activation = last ? onnx_export::Activation::kNone : net->shape().activation;
    layers.push_back(std::move(l));
  }
  return layers;
}

}  // namespace cbfit::train
