#pragma once
// Sessions over the surrogate model files: a ModelSession owns one ONNX Runtime session (RAII) and
// checks its model against the contract of its kind (parameters/model_contract.h) when it opens.
// It is opened on the main thread; afterwards any number of threads may run it at the same time
// without a lock (ONNX Runtime sessions allow concurrent Run calls; every run uses buffers of its
// own, see row_runner.h).
// Errors: cbfit::ModelError, whose message names the model file.
#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "parameters/model_contract.h"

namespace cbfit {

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
  // Every custom metadata entry of the file, by key.
  [[nodiscard]] const std::map<std::string, std::string, std::less<>>& metadata_entries() const noexcept {
    return metadata_;
  }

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

}  // namespace cbfit
