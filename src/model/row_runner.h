#pragma once
// Running a model session: once on a batch of input rows (run_model), or one row at a time without
// allocation (RowRunner), for the inner loop.
// Errors: cbfit::ModelError, whose message names the model file.
#include <onnxruntime_cxx_api.h>

#include <span>
#include <vector>

#include "model/model_session.h"
#include "parameters/model_row.h"

namespace cbfit {

// Runs the session once on the rows (converted to float32), fed under the session's first input
// name, all outputs requested. Returns every output with its shape and element type unchanged.
[[nodiscard]] std::vector<Ort::Value> run_model(const ModelSession& ort_session,
                                                std::span<const std::vector<double>> new_data);

// The first row of the first output of an run_model result, as doubles.
[[nodiscard]] std::vector<double> first_row(const std::vector<Ort::Value>& outputs);

// One-row runs without allocation after construction, for the inner loop: the input row and the
// first output live in buffers owned by this object, which the runtime reads and writes in place.
// One RowRunner per thread and session; the session must outlive it.
class RowRunner {
 public:
  explicit RowRunner(const ModelSession& model);
  // Runs the model on `row` (input_width values, converted to float32); returns the first row of
  // the first output. The span stays valid until the next run. ModelError on failure.
  std::span<const float> run(std::span<const double> row);

 private:
  const ModelSession* model_;
  std::vector<float> input_;
  std::vector<float> output_;
  std::vector<Ort::Value> inputs_;
  std::vector<Ort::Value> outputs_;
  Ort::RunOptions run_options_;
};

}  // namespace cbfit
