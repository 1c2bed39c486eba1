/*
 * Finds the model files that belong to the running program, opens them as checked ONNX Runtime
 * sessions and runs them. ModelSession compares a file's first input and first output with the
 * contract of its kind, which lets RowRunner size its buffers from the contract alone. There are
 * two ways to run a session: run_model allocates for each call and returns all outputs, while
 * RowRunner reuses one-row buffers and returns a view of them. Runtime exceptions raised while a
 * file is opened or run become ModelError with the file's name.
 */
#include "model/model_access.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "util/errors.h"
#include "util/file_kind.h"

namespace cbfit {
namespace fs = std::filesystem;

// ---- paths ---------------------------------------------------------------------------------

fs::path resource_dir_for(const fs::path& exe_dir) {
  // With an error code passed in, a folder that is absent or cannot be examined counts as "no"
  // instead of throwing. For /opt/x/bin without an O_model folder, the second place tried is
  // /opt/x/share/cbfit. If neither has one, the executable's folder is returned, and the missing
  // model shows up only when it is opened.
  std::error_code ec;
  if (fs::is_directory(exe_dir / "O_model", ec)) return exe_dir;
  const fs::path installed = exe_dir.parent_path() / "share" / "cbfit";
  if (fs::is_directory(installed / "O_model", ec)) return installed;
  return exe_dir;
}

fs::path resource_dir() {
  std::error_code ec;
  // On Linux this link leads to the executable itself, so the result does not depend on how or
  // from where the program was started.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw ModelError("cannot find the folder of the running program: " + ec.message());
  return resource_dir_for(exe.parent_path());
}

std::string resource_path(std::string_view relative_path) {
  fs::path p = resource_dir();
  // Appending an absolute path would replace the folder instead of extending it, so the argument
  // has to be relative.
  p /= fs::path(relative_path);  // "/" is this platform's separator already
  return p.string();
}

// The passband goes into the file name as it is, with no check that the file exists: "V" gives
// O_model/V_lc.onnx under the resource directory.
std::string light_curve_model_path(std::string_view passband) {
  return resource_path("O_model/" + std::string(passband) + "_lc.onnx");
}
std::string luminosity_model_path(std::string_view passband) {
  return resource_path("O_model/" + std::string(passband) + "_pblum.onnx");
}
std::string radius_model_path() { return resource_path("O_model/model_r1_r2.onnx"); }

// ---- sessions ------------------------------------------------------------------------------

Ort::Env& ort_env() {
  // The runtime's global thread pools, of one thread each, serve every session that does not ask
  // for threads of its own: a model run stays in the thread that calls it (the sampler spreads
  // its runs over threads itself), and no session keeps pools or spinning threads of its own.
  static Ort::Env env = [] {
    // Sessions opened with DisablePerSessionThreads need an environment that has global pools, so
    // this one must be created with threading options. As a local static it is built once, even
    // when several threads make the first call together.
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
  // Asks the dynamic loader which file holds the address of a function that the runtime exports.
  // An empty path means that the loader could not tell.
  if (dladdr(reinterpret_cast<void*>(&OrtGetApiBase), &info) == 0 || info.dli_fname == nullptr) return {};
  return fs::path(info.dli_fname).parent_path();
}

// True when the CUDA provider library and the CUDA runtime it needs can be loaded here. Without
// this test, asking for CUDA on a machine without it makes the runtime print an error line.
bool cuda_provider_loadable() {
  const fs::path lib = runtime_library_dir() / "libonnxruntime_providers_cuda.so";
  std::error_code ec;
  if (!fs::exists(lib, ec)) return false;
  // Loading the library also loads the libraries it depends on, so a missing CUDA runtime gives a
  // null handle here even though the provider file exists. The handle serves only as a probe and
  // is closed again at once.
  void* handle = dlopen(lib.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// Writes a shape for error messages, with N for a symbolic dimension: {-1, 5} becomes "[N,5]".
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
    case ModelKind::light_curve: return "light-curve model";
    case ModelKind::passband_luminosity: return "passband-luminosity model";
    case ModelKind::radius_potential: return "radius-and-potential model";
  }
  return "model";
}

// A dimension that must be `want`: a symbolic dimension (-1) or the number itself passes.
bool dims_match(const std::vector<int64_t>& shape, std::size_t want_width) {
  // Only the width is compared; the row dimension may be anything. The sign is tested first
  // because a cast of -1 to size_t would give a huge number.
  return shape.size() == 2 && (shape[1] < 0 || static_cast<std::size_t>(shape[1]) == want_width);
}

}  // namespace

Ort::SessionOptions make_session_options(const SessionSettings& settings) {
  Ort::SessionOptions options;
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  if (!settings.cpu_mem_arena) options.DisableCpuMemArena();
  // A session has either a pool of its own or the global pools of ort_env, not both. The second
  // choice ties these options to sessions opened in that environment.
  if (settings.intra_op_threads > 0)
    options.SetIntraOpNumThreads(settings.intra_op_threads);
  else
    options.DisablePerSessionThreads();
  // The runtime prefers providers in the order they are appended and adds the CPU provider last by
  // itself, so CUDA gets the nodes it supports and the CPU takes the rest.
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

// The single source of the widths: the check at opening and the buffer sizes of the runners both
// come from here, so a change reaches them together. A value outside the enum gives zero widths.
ModelContract contract_of(ModelKind kind) noexcept {
  switch (kind) {
    case ModelKind::light_curve: return {kModelRowWidth, kLightCurveWidth};
    case ModelKind::passband_luminosity: return {kModelRowWidth, kLuminosityWidth};
    case ModelKind::radius_potential: return {kRadiusInputWidth, kRadiusOutputWidth};
  }
  return {0, 0};
}

namespace {

Ort::Session open_session(const fs::path& file, const Ort::SessionOptions& options, ModelKind kind) {
  std::error_code ec;
  // Tested before the runtime sees the path, so that the message can say what was found there. A
  // failed query counts as "not a regular file".
  if (!fs::is_regular_file(file, ec))
    throw ModelError(std::string("the ") + kind_name(kind) + " file " + file.string() + " " + file_kind_text(file));
  try {
    return Ort::Session(ort_env(), file.c_str(), options);
  } catch (const Ort::Exception& e) {
    throw ModelError(std::string("cannot load the ") + kind_name(kind) + " " + file.string() + ": " + e.what());
  }
}

}  // namespace

// The session is opened in the initialiser list, so the body works on a loaded model and only has
// to inspect it. If a check throws, the members already built are released and no half-checked
// object remains.
ModelSession::ModelSession(const fs::path& file, const Ort::SessionOptions& options, ModelKind kind)
    : file_(file), kind_(kind), session_(open_session(file, options, kind)) {
  const ModelContract want = contract_of(kind);
  const std::string expected_in = "[N," + std::to_string(want.input_width) + "] float32";
  const std::string expected_out = "[N," + std::to_string(want.output_width) + "]";
  auto fail = [&](const std::string& what) {
    throw ModelError("the " + std::string(kind_name(kind)) + " " + file.string() + " does not fit: " + what);
  };
  try {
    // These counts come first because the calls below ask for input 0 and output 0, which must
    // exist. The lambda throws each time, so nothing after a failed check runs.
    if (session_.GetInputCount() < 1) fail("it has no input; expected " + expected_in);
    if (session_.GetOutputCount() < 1) fail("it has no output; expected " + expected_out);
    Ort::AllocatorWithDefaultOptions allocator;
    // The name is freed through the runtime's default allocator, which outlives the local wrapper,
    // so it can be kept as a member.
    input_name_ = session_.GetInputNameAllocated(0, allocator);
    const Ort::TypeInfo in_type = session_.GetInputTypeInfo(0);  // owns what in_info reads
    const auto in_info = in_type.GetTensorTypeAndShapeInfo();
    const auto in_shape = in_info.GetShape();
    if (in_info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || !dims_match(in_shape, want.input_width))
      fail("input expected " + expected_in + ", actual " + shape_text(in_shape) +
           (in_info.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ? " float32" : " of another type"));
    for (std::size_t i = 0; i < session_.GetOutputCount(); ++i)
      output_names_.push_back(session_.GetOutputNameAllocated(i, allocator));
    // Run wants a plain array of C strings. The pointers are collected after the owning list is
    // complete and stay valid as long as that list keeps its strings.
    for (const auto& name : output_names_) output_name_ptrs_.push_back(name.get());
    const Ort::TypeInfo out_type_info = session_.GetOutputTypeInfo(0);
    const auto out_info = out_type_info.GetTensorTypeAndShapeInfo();
    const auto out_type = out_info.GetElementType();
    if (out_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT && out_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE)
      fail("first output must hold float32 or float64 values");
    // Decides how the runners treat the first output: float lets the runtime write straight into
    // their buffer, double makes them convert after each run.
    first_output_float_ = out_type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    if (!dims_match(out_info.GetShape(), want.output_width))
      fail("first output expected " + expected_out + ", actual " + shape_text(out_info.GetShape()));
    const Ort::ModelMetadata model_metadata = session_.GetModelMetadata();
    // Keys and values are copied into strings of our own, so later lookups do not touch the
    // session.
    for (const auto& key : model_metadata.GetCustomMetadataMapKeysAllocated(allocator)) {
      const auto value = model_metadata.LookupCustomMetadataMapAllocated(key.get(), allocator);
      if (value) metadata_.emplace(key.get(), value.get());
    }
  } catch (const Ort::Exception& e) {
    fail(e.what());
  }
}

std::optional<std::string> ModelSession::metadata(std::string_view key) const {
  // The map's transparent comparator accepts the string_view directly, without building a
  // temporary string.
  const auto found = metadata_.find(key);
  if (found == metadata_.end()) return std::nullopt;
  return found->second;
}

// ---- running -------------------------------------------------------------------------------

std::vector<Ort::Value> run_model(const ModelSession& model, std::span<const std::vector<double>> new_data) {
  const std::size_t rows = new_data.size();
  // The first row sets the width and the others must match it. With no rows the shape is [0,0].
  const std::size_t cols = rows ? new_data[0].size() : 0;
  std::vector<float> matrix;
  matrix.reserve(rows * cols);
  for (const auto& row : new_data) {
    if (row.size() != cols) throw ModelError(model.file().string() + ": input rows of unequal length");
    for (double v : row) matrix.push_back(static_cast<float>(v));
  }
  const std::array<int64_t, 2> shape{static_cast<int64_t>(rows), static_cast<int64_t>(cols)};
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The tensor does not copy the values but points into matrix, which therefore has to stay alive
  // and unchanged until Run returns.
  Ort::Value input = Ort::Value::CreateTensor<float>(memory, matrix.data(), matrix.size(), shape.data(), shape.size());
  const char* input_name = model.input_name();
  try {
    const auto names = model.output_names();
    // No output tensors are passed in, so the runtime allocates them, and the result stays usable
    // after matrix is gone.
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
  // Values are stored row by row, so the first row is simply the first width values: for a [4,100]
  // output, elements 0 to 99.
  const auto width = static_cast<std::size_t>(shape[1]);
  std::vector<double> row(width);
  // Two branches are enough for results of a ModelSession, whose constructor admits only float32
  // and float64 as the first output.
  if (info.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE) {
    const double* p = out.GetTensorData<double>();
    std::copy(p, p + width, row.begin());
  } else {
    const float* p = out.GetTensorData<float>();
    std::copy(p, p + width, row.begin());
  }
  return row;
}

// Binds one input tensor, and for a float model one output tensor, to buffers that keep their size
// from here on, because the tensors hold their addresses. For a double output, slot 0 stays empty
// and is filled by the runtime in each run.
RowRunner::RowRunner(const ModelSession& model)
    : model_(&model),
      input_(contract_of(model.kind()).input_width),
      output_(contract_of(model.kind()).output_width) {
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
  const std::array<int64_t, 2> in_shape{1, static_cast<int64_t>(input_.size())};
  inputs_.push_back(Ort::Value::CreateTensor<float>(memory, input_.data(), input_.size(), in_shape.data(), 2));
  outputs_.resize(model.output_names().size());
  if (model.first_output_is_float()) {
    const std::array<int64_t, 2> out_shape{1, static_cast<int64_t>(output_.size())};
    outputs_[0] = Ort::Value::CreateTensor<float>(memory, output_.data(), output_.size(), out_shape.data(), 2);
  }
}

std::span<const float> RowRunner::run(std::span<const double> row) {
  // Overwrites the buffer under the bound input tensor, so the new values reach the model without
  // making a tensor. The copy goes by the length of the row, which must equal the input width.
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
  // The doubles lie in a tensor that the next run discards, so they are narrowed into output_ now.
  // Either way the returned span views output_, which the next run overwrites.
  if (!model_->first_output_is_float()) {
    const double* p = outputs_[0].GetTensorData<double>();
    std::transform(p, p + output_.size(), output_.begin(), [](double v) { return static_cast<float>(v); });
  }
  return output_;
}

}  // namespace cbfit
