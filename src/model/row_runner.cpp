/*
 * Feeds rows of doubles to an ONNX Runtime session as float32 and hands back what it computes.
 * run_model packs a batch into one matrix and returns the session's outputs, from which first_row
 * takes the leading row as doubles. RowRunner instead ties its own buffers to tensors once, in the
 * constructor; each run then overwrites the input buffer and calls the session. A failure inside
 * the session call leaves both paths as ModelError.
 */
#include "model/row_runner.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "util/errors.h"

namespace cbfit {

std::vector<Ort::Value> run_model(const ModelSession& model, std::span<const std::vector<double>> new_data) {
  const std::size_t rows = new_data.size();
  // The first row sets the width that the others must match; with no rows the matrix is 0 by 0.
  const std::size_t cols = rows ? new_data[0].size() : 0;
  std::vector<float> matrix;
  matrix.reserve(rows * cols);
  for (const auto& row : new_data) {
    if (row.size() != cols) throw ModelError(model.file().string() + ": input rows of unequal length");
    for (double v : row) matrix.push_back(static_cast<float>(v));
  }
  const std::array<int64_t, 2> shape{static_cast<int64_t>(rows), static_cast<int64_t>(cols)};
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The tensor borrows matrix's storage instead of copying it, so matrix must stay alive and
  // unresized until Run returns.
  Ort::Value input = Ort::Value::CreateTensor<float>(memory, matrix.data(), matrix.size(), shape.data(), shape.size());
  const char* input_name = model.input_name();
  try {
    const auto names = model.output_names();
    return model.session().Run(Ort::RunOptions{nullptr}, &input_name, &input, 1, names.data(), names.size());
  } catch (const Ort::Exception& e) {
    throw ModelError("running the model " + model.file().string() + " failed: " + e.what());
  }
}

std::vector<double> first_row(const std::vector<Ort::Value>& outputs) {
  if (outputs.empty()) throw ModelError("the model returned no output");
  const Ort::Value& out = outputs.front();
  const auto info = out.GetTensorTypeAndShapeInfo();
  const auto shape = info.GetShape();
  if (shape.size() != 2 || shape[0] < 1) throw ModelError("the model's first output has no first row");
  // Tensor data is row-major, so the first shape[1] elements are row 0: a 3 by 2 output yields
  // elements 0 and 1.
  const auto width = static_cast<std::size_t>(shape[1]);
  std::vector<double> row(width);
  if (info.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE) {
    const double* p = out.GetTensorData<double>();
    std::copy(p, p + width, row.begin());
  } else {
    const float* p = out.GetTensorData<float>();
    std::copy(p, p + width, row.begin());
  }
  return row;
}

RowRunner::RowRunner(const ModelSession& model)
    : model_(&model), input_(contract_of(model.kind()).input_width), output_(contract_of(model.kind()).output_width) {
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
  const std::array<int64_t, 2> in_shape{1, static_cast<int64_t>(input_.size())};
  // This tensor points into input_, which must therefore keep its size and storage for the life of
  // the object.
  inputs_.push_back(Ort::Value::CreateTensor<float>(memory, input_.data(), input_.size(), in_shape.data(), 2));
  outputs_.resize(model.output_names().size());
  // Only a float first output can be written straight into output_. Otherwise slot 0 stays null
  // and the runtime fills it on each run.
  if (model.first_output_is_float()) {
    const std::array<int64_t, 2> out_shape{1, static_cast<int64_t>(output_.size())};
    outputs_[0] = Ort::Value::CreateTensor<float>(memory, output_.data(), output_.size(), out_shape.data(), 2);
  }
}

std::span<const float> RowRunner::run(std::span<const double> row) {
  // Overwriting input_ is enough to change what the session reads, because the tensor in inputs_
  // wraps this same storage.
  std::transform(row.begin(), row.end(), input_.begin(), [](double v) { return static_cast<float>(v); });
  const char* input_name = model_->input_name();
  const auto names = model_->output_names();
  try {
    // Outputs past the first (and a first output of doubles) are allocated by the runtime:
    // reset them so the call hands out fresh ones.
    for (std::size_t i = model_->first_output_is_float() ? 1 : 0; i < outputs_.size(); ++i)
      outputs_[i] = Ort::Value{nullptr};
    model_->session().Run(run_options_, &input_name, inputs_.data(), 1, names.data(), outputs_.data(), names.size());
  } catch (const Ort::Exception& e) {
    throw ModelError("running the model " + model_->file().string() + " failed: " + e.what());
  }
  // Doubles landed in a tensor of the runtime's own, so they are narrowed into output_ here; both
  // cases then return a view of the same buffer.
  if (!model_->first_output_is_float()) {
    const double* p = outputs_[0].GetTensorData<double>();
    std::transform(p, p + output_.size(), output_.begin(), [](double v) { return static_cast<float>(v); });
  }
  return output_;
}

}  // namespace cbfit
