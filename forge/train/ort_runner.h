#pragma once
// Runs an exported ONNX file with ONNX Runtime on float32 rows, as the fitting program would
// (graph optimisation ORT_ENABLE_ALL). One runner per file; not shared between threads.
// Errors: Ort::Exception from the runtime, std::runtime_error on an unexpected output shape.
#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace cbfit::train {

class OrtRunner {
 public:
  OrtRunner(Ort::Env& env, const std::filesystem::path& file);
  // rows x n_in values in, rows x n_out values out (row-major).
  std::vector<float> run(std::vector<float> input, std::int64_t rows, std::int64_t n_in);
  std::int64_t output_width() const { return n_out_; }

 private:
  Ort::Session session_;
  std::int64_t n_out_ = 0;
};

}  // namespace cbfit::train
