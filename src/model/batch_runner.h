#pragma once
// Batched model runs without allocation after construction: one run of one session over up to
// `max_rows` input rows, on input and output buffers owned by the runner, which the runtime reads
// and writes in place. The tensors over those buffers are made once per row count, so a run of any
// count up to the capacity allocates nothing on our side.
//
// One BatchRunner per thread and session; the session must outlive it. Errors: ModelError naming
// the model file when a run fails.
#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <span>
#include <vector>

#include "model/model_session.h"

namespace cbfit {

class BatchRunner {
 public:
  BatchRunner(const ModelSession& model, std::size_t max_rows);

  [[nodiscard]] std::size_t max_rows() const noexcept { return max_rows_; }
  [[nodiscard]] std::size_t input_width() const noexcept { return input_width_; }
  [[nodiscard]] std::size_t output_width() const noexcept { return output_width_; }
  [[nodiscard]] const ModelSession& model() const noexcept { return *model_; }

  // Row `row` of the input (input_width values), to be filled before run().
  [[nodiscard]] std::span<float> input_row(std::size_t row) noexcept {
    return {input_.data() + row * input_width_, input_width_};
  }
  // Runs the model once on the first `rows` input rows (1 <= rows <= max_rows), all outputs
  // requested; returns the first output, rows x output_width values, row-major. The span stays
  // valid until the next run.
  std::span<const float> run(std::size_t rows);

 private:
  const ModelSession* model_;
  std::size_t max_rows_;
  std::size_t input_width_;
  std::size_t output_width_;
  std::vector<float> input_;
  std::vector<float> output_;
  // Entry n - 1: the tensors over the first n rows of the buffers.
  std::vector<Ort::Value> input_tensors_;
  std::vector<Ort::Value> output_tensors_;
  std::vector<Ort::Value> outputs_;  // the run's outputs: the first one ours, the others the runtime's
  Ort::RunOptions run_options_;
};

}  // namespace cbfit
