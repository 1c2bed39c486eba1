/*
 * Runs a model on many rows at once through tensors that the constructor builds as views over two
 * fixed float buffers. Each run picks the tensors for its row count, lends the output tensor to
 * the runtime's output list and takes it back afterwards. A model whose first output is double has
 * its results converted into the same float buffer, so callers read both kinds alike.
 */
#include "model/batch_runner.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "util/errors.h"

namespace cbfit {

// The buffers are sized from members declared before them, and must not be resized later: the
// tensors keep their addresses.
BatchRunner::BatchRunner(const ModelSession& model, std::size_t max_rows)
    : model_(&model),
      max_rows_(max_rows),
      input_width_(contract_of(model.kind()).input_width),
      output_width_(contract_of(model.kind()).output_width),
      input_(max_rows * input_width_),
      output_(max_rows * output_width_) {
  if (max_rows_ == 0) throw std::invalid_argument("BatchRunner: a batch holds at least one row");
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
  input_tensors_.reserve(max_rows_);
  output_tensors_.reserve(max_rows_);
  // All tensors start at row 0 and differ only in length: with an input width of 5, the one for n
  // = 3 covers 15 floats and sits at index 2.
  for (std::size_t n = 1; n <= max_rows_; ++n) {
    const std::array<int64_t, 2> in_shape{static_cast<int64_t>(n), static_cast<int64_t>(input_width_)};
    input_tensors_.push_back(
        Ort::Value::CreateTensor<float>(memory, input_.data(), n * input_width_, in_shape.data(), in_shape.size()));
    // For a double output this list stays empty, so run() may index it only when the first output
    // is float.
    if (model.first_output_is_float()) {
      const std::array<int64_t, 2> out_shape{static_cast<int64_t>(n), static_cast<int64_t>(output_width_)};
      output_tensors_.push_back(Ort::Value::CreateTensor<float>(memory, output_.data(), n * output_width_,
                                                                out_shape.data(), out_shape.size()));
    }
  }
  outputs_.resize(model.output_names().size());
}

std::span<const float> BatchRunner::run(std::size_t rows) {
  if (rows == 0 || rows > max_rows_)
    throw std::invalid_argument("BatchRunner: " + std::to_string(rows) + " rows for a batch of at most " +
                                std::to_string(max_rows_));
  const char* input_name = model_->input_name();
  const auto names = model_->output_names();
  const bool float_output = model_->first_output_is_float();
  // The first output goes into our buffer; outputs past it (and a first output of doubles) are
  // allocated by the runtime, which needs them empty before each run.
  std::size_t runtime_owned = 0;
  if (float_output) {
    // An Ort::Value can be moved but not copied, so its slot is empty until give_back returns it.
    outputs_[0] = std::move(output_tensors_[rows - 1]);
    runtime_owned = 1;
  }
  for (std::size_t i = runtime_owned; i < outputs_.size(); ++i) outputs_[i] = Ort::Value{nullptr};
  const auto give_back = [&] {
    if (float_output) output_tensors_[rows - 1] = std::move(outputs_[0]);
  };
  try {
    model_->session().Run(run_options_, &input_name, &input_tensors_[rows - 1], 1, names.data(), outputs_.data(),
                          names.size());
  } catch (const Ort::Exception& e) {
    // Done before throwing, so that a later run with the same row count still finds its tensor.
    give_back();
    throw ModelError("running the model " + model_->file().string() + " failed: " + e.what());
  }
  give_back();
  // Covers just the rows of this run; values further on in the buffer may stem from an earlier,
  // larger one.
  const std::span<const float> out(output_.data(), rows * output_width_);
  if (!float_output) {
    const double* p = outputs_[0].GetTensorData<double>();
    std::transform(p, p + out.size(), output_.begin(), [](double v) { return static_cast<float>(v); });
  }
  return out;
}

}  // namespace cbfit
