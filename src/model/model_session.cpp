#include "model/model_session.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "util/errors.h"
#include "util/file_kind.h"

namespace cbfit {
namespace fs = std::filesystem;

Ort::Env& ort_env() {
  // The runtime's global thread pools, of one thread each, serve every session that does not ask
  // for threads of its own: a model run stays in the thread that calls it (the sampler spreads
  // its runs over threads itself), and no session keeps pools or spinning threads of its own.
  static Ort::Env env = [] {
    // A fitting program writes nothing outside its folder: without this the runtime keeps a
    // usage database under $HOME/.cache. It must be set before the environment exists.
    ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
    Ort::ThreadingOptions threading;
    threading.SetGlobalIntraOpNumThreads(1);
    threading.SetGlobalInterOpNumThreads(1);
    threading.SetGlobalSpinControl(0);
    return Ort::Env(threading, ORT_LOGGING_LEVEL_WARNING, "cbfit");
  }();
  return env;
}

namespace {

// The folder of the loaded ONNX Runtime library, where its optional provider libraries lie.
fs::path runtime_library_dir() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OrtGetApiBase), &info) == 0 || info.dli_fname == nullptr) return {};
  return fs::path(info.dli_fname).parent_path();
}

// True when the CUDA provider library and the CUDA runtime it needs can be loaded here. Without
// this test, asking for CUDA on a machine without it makes the runtime print an error line.
bool cuda_provider_loadable() {
  const fs::path lib = runtime_library_dir() / "libonnxruntime_providers_cuda.so";
  std::error_code ec;
  if (!fs::exists(lib, ec)) return false;
  void* handle = dlopen(lib.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

std::string shape_text(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ",";
    s += shape[i] < 0 ? "N" : std::to_string(shape[i]);
  }
  return s + "]";
}

const char* kind_name(ModelKind kind) {
  switch (kind) {
    case ModelKind::light_curve:
      return "light-curve model";
    case ModelKind::passband_luminosity:
      return "passband-luminosity model";
    case ModelKind::radius_potential:
      return "radius-and-potential model";
  }
  return "model";
}

// A dimension that must be `want`: a symbolic dimension (-1) or the number itself passes.
bool dims_match(const std::vector<int64_t>& shape, std::size_t want_width) {
  return shape.size() == 2 && (shape[1] < 0 || static_cast<std::size_t>(shape[1]) == want_width);
}

}  // namespace

Ort::SessionOptions make_session_options(const SessionSettings& settings) {
  Ort::SessionOptions options;
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  if (!settings.cpu_mem_arena) options.DisableCpuMemArena();
  if (settings.intra_op_threads > 0)
    options.SetIntraOpNumThreads(settings.intra_op_threads);
  else
    options.DisablePerSessionThreads();
  if (cuda_provider_loadable()) {
    try {
      OrtCUDAProviderOptions cuda{};
      options.AppendExecutionProvider_CUDA(cuda);
    } catch (const Ort::Exception&) {
      // CUDA present but unusable: the CPU provider serves, as it always does last.
    }
  }
  return options;
}

ModelContract contract_of(ModelKind kind) noexcept {
  switch (kind) {
    case ModelKind::light_curve:
      return {kModelRowWidth, kLightCurveWidth};
    case ModelKind::passband_luminosity:
      return {kModelRowWidth, kLuminosityWidth};
    case ModelKind::radius_potential:
      return {kRadiusInputWidth, kRadiusOutputWidth};
  }
  return {0, 0};
}

namespace {

Ort::Session open_session(const fs::path& file, const Ort::SessionOptions& options, ModelKind kind) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec))
    throw ModelError(std::string("the ") + kind_name(kind) + " file " + file.string() + " " + file_kind_text(file));
  try {
    return Ort::Session(ort_env(), file.c_str(), options);
  } catch (const Ort::Exception& e) {
    throw ModelError(std::string("cannot load the ") + kind_name(kind) + " " + file.string() + ": " + e.what());
  }
}

}  // namespace

ModelSession::ModelSession(const fs::path& file, const Ort::SessionOptions& options, ModelKind kind)
    : file_(file), kind_(kind), session_(open_session(file, options, kind)) {
  const ModelContract want = contract_of(kind);
  const std::string expected_in = "[N," + std::to_string(want.input_width) + "] float32";
  const std::string expected_out = "[N," + std::to_string(want.output_width) + "]";
  auto fail = [&](const std::string& what) {
    throw ModelError("the " + std::string(kind_name(kind)) + " " + file.string() + " does not fit: " + what);
  };
  try {
    if (session_.GetInputCount() < 1) fail("it has no input; expected " + expected_in);
    if (session_.GetOutputCount() < 1) fail("it has no output; expected " + expected_out);
    Ort::AllocatorWithDefaultOptions allocator;
    input_name_ = session_.GetInputNameAllocated(0, allocator);
    const Ort::TypeInfo in_type = session_.GetInputTypeInfo(0);  // owns what in_info reads
    const auto in_info = in_type.GetTensorTypeAndShapeInfo();
    const auto in_shape = in_info.GetShape();
    if (in_info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || !dims_match(in_shape, want.input_width))
      fail("input expected " + expected_in + ", actual " + shape_text(in_shape) +
           (in_info.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ? " float32" : " of another type"));
    for (std::size_t i = 0; i < session_.GetOutputCount(); ++i)
      output_names_.push_back(session_.GetOutputNameAllocated(i, allocator));
    for (const auto& name : output_names_) output_name_ptrs_.push_back(name.get());
    const Ort::TypeInfo out_type_info = session_.GetOutputTypeInfo(0);
    const auto out_info = out_type_info.GetTensorTypeAndShapeInfo();
    const auto out_type = out_info.GetElementType();
    if (out_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT && out_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE)
      fail("first output must hold float32 or float64 values");
    first_output_float_ = out_type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    if (!dims_match(out_info.GetShape(), want.output_width))
      fail("first output expected " + expected_out + ", actual " + shape_text(out_info.GetShape()));
    const Ort::ModelMetadata model_metadata = session_.GetModelMetadata();
    for (const auto& key : model_metadata.GetCustomMetadataMapKeysAllocated(allocator)) {
      const auto value = model_metadata.LookupCustomMetadataMapAllocated(key.get(), allocator);
      if (value) metadata_.emplace(key.get(), value.get());
    }
  } catch (const Ort::Exception& e) {
    fail(e.what());
  }
}

std::optional<std::string> ModelSession::metadata(std::string_view key) const {
  const auto found = metadata_.find(key);
  if (found == metadata_.end()) return std::nullopt;
  return found->second;
}

}  // namespace cbfit
