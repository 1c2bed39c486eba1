/*
 * Loads ONNX files into ONNX Runtime sessions and evaluates them on rows of floats, so tests can
 * compare an exported model's answers with expected ones. A session opened from a path refers to
 * one process-wide environment. Running rows packs them into a single contiguous batch, asks the
 * session for its first input and output names, and splits the flat result back into rows.
 */
#pragma once
// Test helpers: run an ONNX file with ONNX Runtime on float32 rows.
#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace cbfit::onnx_export::testing {

// Created on the first call and kept until program exit, so it outlives the sessions that tests
// hold as locals.
inline Ort::Env& ort_env() {
  static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "cbfit-forge-test");
  return env;
}

inline Ort::Session open_session(const std::filesystem::path& path) {
  Ort::SessionOptions opts;
  opts.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  opts.SetIntraOpNumThreads(1);
  return Ort::Session(ort_env(), path.c_str(), opts);
}

struct IoShape {
  std::string input_name, output_name;
  std::vector<std::int64_t> input_dims, output_dims;  // -1 for a symbolic dimension
};

inline IoShape io_shape(const Ort::Session& s) {
  Ort::AllocatorWithDefaultOptions alloc;
  IoShape io;
  // The allocated name is freed at the end of this statement; assigning it to the string copies it
  // first.
  io.input_name = s.GetInputNameAllocated(0, alloc).get();
  io.output_name = s.GetOutputNameAllocated(0, alloc).get();
  io.input_dims = s.GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
  io.output_dims = s.GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
  return io;
}

// Runs `rows` (each of the model's input width) in one batch; returns one output row per row.
inline std::vector<std::vector<float>> run_rows(Ort::Session& s, const std::vector<std::vector<float>>& rows) {
  const auto n = static_cast<std::int64_t>(rows.size());
  // The first row sets the batch width, so `rows` must not be empty.
  const auto w = static_cast<std::int64_t>(rows.front().size());
  std::vector<float> flat;
  for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  const std::int64_t dims[2] = {n, w};
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The tensor borrows the buffer of `flat` without copying, so `flat` must stay alive and
  // unresized until Run returns.
  Ort::Value in = Ort::Value::CreateTensor<float>(mem, flat.data(), flat.size(), dims, 2);
  const IoShape io = io_shape(s);
  const char* in_names[] = {io.input_name.c_str()};
  const char* out_names[] = {io.output_name.c_str()};
  auto out = s.Run(Ort::RunOptions{nullptr}, in_names, &in, 1, out_names, 1);
  const auto shape = out[0].GetTensorTypeAndShapeInfo().GetShape();
  const float* data = out[0].GetTensorData<float>();
  std::vector<std::vector<float>> result;
  for (std::int64_t i = 0; i < shape[0]; ++i) result.emplace_back(data + i * shape[1], data + (i + 1) * shape[1]);
  return result;
}

}  // namespace cbfit::onnx_export::testing
