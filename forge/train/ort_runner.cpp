/*
 * Runs a single-input, single-output ONNX model on the CPU: the constructor loads the file and
 * fixes the output width, and run checks each result against it.
 */
#include "ort_runner.h"

#include <stdexcept>
#include <string>

namespace cbfit::train {
namespace {

Ort::Session open(Ort::Env& env, const std::filesystem::path& file) {
  Ort::SessionOptions opts;
  opts.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  opts.SetIntraOpNumThreads(1);
  return Ort::Session(env, file.c_str(), opts);
}

}  // namespace

// A dynamic width is reported as -1 and refused, because run sizes its result by it.
OrtRunner::OrtRunner(Ort::Env& env, const std::filesystem::path& file) : session_(open(env, file)) {
  const auto shape = session_.GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
  if (shape.size() != 2 || shape[1] <= 0) throw std::runtime_error(file.string() + ": output is not [N, n]");
  n_out_ = shape[1];
}

std::vector<float> OrtRunner::run(std::vector<float> input, std::int64_t rows, std::int64_t n_in) {
  Ort::AllocatorWithDefaultOptions alloc;
  // These own the name strings and must outlive Run, which sees only raw pointers.
  const auto in_name = session_.GetInputNameAllocated(0, alloc);
  const auto out_name = session_.GetOutputNameAllocated(0, alloc);
  const std::int64_t dims[2] = {rows, n_in};
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The tensor wraps the memory of input without copying, so input must stay alive and unresized
  // until Run returns.
  const Ort::Value tensor = Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), dims, 2);
  const char* in_names[] = {in_name.get()};
  const char* out_names[] = {out_name.get()};
  auto out = session_.Run(Ort::RunOptions{nullptr}, in_names, &tensor, 1, out_names, 1);
  const auto shape = out[0].GetTensorTypeAndShapeInfo().GetShape();
  if (shape.size() != 2 || shape[0] != rows || shape[1] != n_out_) {
    throw std::runtime_error("model output has an unexpected shape");
  }
  const float* data = out[0].GetTensorData<float>();
  // Copies the values out before the output tensor is released.
  return {data, data + rows * n_out_};
}

}  // namespace cbfit::train
