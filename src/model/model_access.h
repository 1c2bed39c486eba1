#pragma once
// Access to the surrogate models: where their files lie, how a session over one is opened, and
// how it is run on input rows.
//
// Resource directory: the folder that holds the running executable (found through
// /proc/self/exe, never the working directory). In an installed layout (<prefix>/bin/cbfit) the
// models lie under <prefix>/share/cbfit/O_model; that folder serves when the executable's own
// folder has no O_model.
//
// Sessions: a ModelSession owns one ONNX Runtime session (RAII). It is opened on the main thread;
// afterwards any number of threads may run it at the same time without a lock (ONNX Runtime
// sessions allow concurrent Run calls; every call here uses buffers of its own).
// Errors: cbfit::ModelError, whose message names the model file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "parameters/model_contract.h"
#include "parameters/model_row.h"

namespace cbfit {

// ---- paths ---------------------------------------------------------------------------------
// The resource directory for an executable lying in `exe_dir` (see above).
[[nodiscard]] std::filesystem::path resource_dir_for(const std::filesystem::path& exe_dir);
// The resource directory of this process.
[[nodiscard]] std::filesystem::path resource_dir();
// `relative_path` ("/"-separated) joined to the resource directory. Only builds text.
[[nodiscard]] std::string resource_path(std::string_view relative_path);
[[nodiscard]] std::string light_curve_model_path(std::string_view passband);     // O_model/<passband>_lc.onnx
[[nodiscard]] std::string luminosity_model_path(std::string_view passband);  // O_model/<passband>_pblum.onnx
[[nodiscard]] std::string radius_model_path();                            // O_model/model_r1_r2.onnx

// ---- sessions ------------------------------------------------------------------------------
// The process-wide ONNX Runtime environment (created on first use, never changed afterwards).
[[nodiscard]] Ort::Env& ort_env();

struct SessionSettings {
  // Off by default: the runtime's CPU memory arena serialises concurrent runs of one session.
  bool cpu_mem_arena = false;
  // Threads of one model run in a pool of the session's own; 0 runs it in the calling thread
  // (the runtime's global pools of one thread).
  int intra_op_threads = 0;
};
// Graph optimisation ORT_ENABLE_ALL; the CUDA provider first where its provider library can be
// loaded on this machine, the CPU provider always (silently, when CUDA is not usable).
[[nodiscard]] Ort::SessionOptions make_session_options(const SessionSettings& settings = {});

// What a model must accept and return: input [N, input_width] float32; first output [N, k] with
// k = output_width (float32 or float64).
enum class ModelKind { light_curve, passband_luminosity, radius_potential };
struct ModelContract {
  std::size_t input_width;
  std::size_t output_width;
};
[[nodiscard]] ModelContract contract_of(ModelKind kind) noexcept;

class ModelSession {
 public:
  // Opens the file and checks it against the contract of `kind`. A missing file, a file the
  // runtime cannot load, or a mismatch of the shapes throws ModelError naming the file and, for a
  // mismatch, the expected and the actual shape.
  ModelSession(const std::filesystem::path& file, const Ort::SessionOptions& options, ModelKind kind);

  [[nodiscard]] const std::filesystem::path& file() const noexcept { return file_; }
  [[nodiscard]] ModelKind kind() const noexcept { return kind_; }
  [[nodiscard]] const char* input_name() const noexcept { return input_name_.get(); }
  [[nodiscard]] std::span<const char* const> output_names() const noexcept { return output_name_ptrs_; }
  [[nodiscard]] bool first_output_is_float() const noexcept { return first_output_float_; }
  [[nodiscard]] Ort::Session& session() const noexcept { return session_; }
  // The value of custom metadata `key` (see the keys above), or nothing when the file has none.
  [[nodiscard]] std::optional<std::string> metadata(std::string_view key) const;

 private:
  std::filesystem::path file_;
  ModelKind kind_;
  mutable Ort::Session session_;  // Run is safe to call concurrently; the C++ wrapper is not const
  // Names live in runtime-allocated buffers, so the pointers survive a move of this object.
  Ort::AllocatedStringPtr input_name_{nullptr, Ort::detail::AllocatedFree{nullptr}};
  std::vector<Ort::AllocatedStringPtr> output_names_;
  std::vector<const char*> output_name_ptrs_;
  bool first_output_float_ = true;
  std::map<std::string, std::string, std::less<>> metadata_;  // custom metadata, read at opening
};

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
