// The light-curve model runs at their limits, measured with the runtime alone (no cbfit code in
// the timed loops):
//   1. bare batched runs of one shipped light-curve model (intra-op threads 1, arena off,
//      caller-owned input and output tensors), microseconds per row for 1 to 128 rows per run;
//   2. the memory that every band's two sessions cost, with per-session thread pools and with the
//      runtime's global thread pools (one child process per setting, since the runtime's
//      environment is per process);
//   3. the machine's single-precision GEMM peak on one core (OpenBLAS sgemm, 1024^3), and the
//      GFLOP/s the light-curve runs reach at the example's half-ensemble of 20 rows.
// The FLOPs of one row are counted from the model file itself: 2 K N for every MatMul or Gemm
// whose weight is an initializer of shape [K, N].
// Last line: "lc runs/sgemm peak = R" at 20 rows per run.
//
// Usage: cbfit_batch_run_bench [model.onnx]   (default: O_model/SDSS_g_lc.onnx of the source tree)
#include <cblas.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern "C" void openblas_set_num_threads(int num_threads);

namespace {

using clock_type = std::chrono::steady_clock;

// ---- a minimal reader of the ONNX protobuf, enough to count the FLOPs of the dense layers ----

struct Reader {
  std::string_view data;
  std::size_t pos = 0;
  bool done() const { return pos >= data.size(); }
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; pos < data.size(); shift += 7) {
      const auto b = static_cast<unsigned char>(data[pos++]);
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    return v;
  }
  // Reads one field: its number, wire type, and (for wire type 2) its bytes.
  bool field(std::uint32_t& number, std::uint32_t& wire, std::string_view& bytes, std::uint64_t& value) {
    if (done()) return false;
    const std::uint64_t tag = varint();
    number = static_cast<std::uint32_t>(tag >> 3);
    wire = static_cast<std::uint32_t>(tag & 7);
    switch (wire) {
      case 0:
        value = varint();
        break;
      case 1:
        pos += 8;
        break;
      case 5:
        pos += 4;
        break;
      case 2: {
        const auto n = static_cast<std::size_t>(varint());
        bytes = data.substr(pos, n);
        pos += n;
        break;
      }
      default:
        pos = data.size();
        return false;
    }
    return true;
  }
};

struct Graph {
  std::map<std::string, std::vector<std::int64_t>, std::less<>> initializer_dims;
  struct Node {
    std::string op;
    std::vector<std::string> inputs;
  };
  std::vector<Node> nodes;
};

void read_graph(std::string_view bytes, Graph& g) {
  Reader r{bytes};
  std::uint32_t number = 0, wire = 0;
  std::string_view sub;
  std::uint64_t value = 0;
  while (r.field(number, wire, sub, value)) {
    if (number == 1 && wire == 2) {  // NodeProto
      Reader n{sub};
      Graph::Node node;
      std::uint32_t nn = 0, nw = 0;
      std::string_view s;
      std::uint64_t v = 0;
      while (n.field(nn, nw, s, v)) {
        if (nn == 1 && nw == 2) node.inputs.emplace_back(s);
        if (nn == 4 && nw == 2) node.op = std::string(s);
      }
      g.nodes.push_back(std::move(node));
    } else if (number == 5 && wire == 2) {  // TensorProto
      Reader t{sub};
      std::vector<std::int64_t> dims;
      std::string name;
      std::uint32_t tn = 0, tw = 0;
      std::string_view s;
      std::uint64_t v = 0;
      while (t.field(tn, tw, s, v)) {
        if (tn == 1 && tw == 0) dims.push_back(static_cast<std::int64_t>(v));
        if (tn == 1 && tw == 2) {
          Reader packed{s};
          while (!packed.done()) dims.push_back(static_cast<std::int64_t>(packed.varint()));
        }
        if (tn == 8 && tw == 2) name = std::string(s);
      }
      g.initializer_dims[name] = dims;
    }
  }
}

// 2 K N per MatMul or Gemm with a two-dimensional initializer as its second input.
double flops_per_row(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Reader r{bytes};
  Graph g;
  std::uint32_t number = 0, wire = 0;
  std::string_view sub;
  std::uint64_t value = 0;
  while (r.field(number, wire, sub, value))
    if (number == 7 && wire == 2) read_graph(sub, g);
  double flops = 0.0;
  for (const auto& node : g.nodes) {
    if ((node.op != "MatMul" && node.op != "Gemm") || node.inputs.size() < 2) continue;
    const auto found = g.initializer_dims.find(node.inputs[1]);
    if (found == g.initializer_dims.end() || found->second.size() != 2) continue;
    flops += 2.0 * static_cast<double>(found->second[0]) * static_cast<double>(found->second[1]);
  }
  return flops;
}

// ---- batched runs ---------------------------------------------------------------------------

Ort::Env& env() {
  static Ort::Env e(ORT_LOGGING_LEVEL_WARNING, "bench");
  return e;
}

Ort::SessionOptions single_thread_options() {
  Ort::SessionOptions o;
  o.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  o.DisableCpuMemArena();
  o.SetIntraOpNumThreads(1);
  return o;
}

// Seconds per run of `rows` rows (the median of 7 timings of a fixed number of runs).
double seconds_per_run(Ort::Session& session, std::size_t rows) {
  Ort::AllocatorWithDefaultOptions allocator;
  const auto in_name = session.GetInputNameAllocated(0, allocator);
  const auto out_name = session.GetOutputNameAllocated(0, allocator);
  const auto in_width = static_cast<std::size_t>(session.GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape()[1]);
  const auto out_width =
      static_cast<std::size_t>(session.GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape()[1]);
  std::vector<float> input(rows * in_width), output(rows * out_width);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.3f + 0.4f * static_cast<float>(i % 7) / 7.0f;
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
  const std::array<std::int64_t, 2> in_shape{static_cast<std::int64_t>(rows), static_cast<std::int64_t>(in_width)};
  const std::array<std::int64_t, 2> out_shape{static_cast<std::int64_t>(rows), static_cast<std::int64_t>(out_width)};
  Ort::Value in = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), in_shape.data(), 2);
  Ort::Value out = Ort::Value::CreateTensor<float>(memory, output.data(), output.size(), out_shape.data(), 2);
  const char* in_names[] = {in_name.get()};
  const char* out_names[] = {out_name.get()};
  Ort::RunOptions run_options;
  const std::size_t runs = std::max<std::size_t>(20, 40000 / rows);
  for (std::size_t i = 0; i < runs / 10; ++i) session.Run(run_options, in_names, &in, 1, out_names, &out, 1);
  std::vector<double> times;
  for (int rep = 0; rep < 7; ++rep) {
    const auto t0 = clock_type::now();
    for (std::size_t i = 0; i < runs; ++i) session.Run(run_options, in_names, &in, 1, out_names, &out, 1);
    times.push_back(std::chrono::duration<double>(clock_type::now() - t0).count() / static_cast<double>(runs));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// ---- GEMM peak --------------------------------------------------------------------------------

double sgemm_gflops(int m, int n, int k, int reps) {
  std::vector<float> a(static_cast<std::size_t>(m) * k, 0.5f), b(static_cast<std::size_t>(k) * n, 0.25f),
      c(static_cast<std::size_t>(m) * n, 0.0f);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a.data(), k, b.data(), n, 0.0f, c.data(), n);
  double best = 0.0;
  for (int rep = 0; rep < 5; ++rep) {
    const auto t0 = clock_type::now();
    for (int i = 0; i < reps; ++i)
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a.data(), k, b.data(), n, 0.0f, c.data(),
                  n);
    const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    best = std::max(best, 2.0 * m * n * k * reps / s / 1e9);
  }
  return best;
}

// ---- memory per band (child processes) -----------------------------------------------------

long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Opens both sessions of `bands` bands (the same files, as distinct sessions, as a fit of many
// bands would), runs each once, and prints the resident set in kB.
int memory_child(const std::filesystem::path& lc_file, int bands, const std::string& mode) {
  const bool global = mode == "global";
  std::optional<Ort::Env> own_env;
  if (global) {
    Ort::ThreadingOptions threading;
    threading.SetGlobalIntraOpNumThreads(1);
    threading.SetGlobalInterOpNumThreads(1);
    own_env.emplace(threading, ORT_LOGGING_LEVEL_WARNING, "bench");
  } else {
    own_env.emplace(ORT_LOGGING_LEVEL_WARNING, "bench");
  }
  Ort::SessionOptions options;
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  if (mode != "default") options.DisableCpuMemArena();
  if (global) options.DisablePerSessionThreads();
  if (mode == "arena-off-intra1") options.SetIntraOpNumThreads(1);
  std::filesystem::path pblum_file = lc_file;
  pblum_file.replace_filename(
      lc_file.filename().string().replace(lc_file.filename().string().find("_lc"), 3, "_pblum"));
  std::vector<Ort::Session> sessions;
  for (int b = 0; b < bands; ++b) {
    sessions.emplace_back(*own_env, lc_file.c_str(), options);
    sessions.emplace_back(*own_env, pblum_file.c_str(), options);
  }
  for (auto& s : sessions) {
    Ort::AllocatorWithDefaultOptions allocator;
    const auto in_name = s.GetInputNameAllocated(0, allocator);
    const auto out_name = s.GetOutputNameAllocated(0, allocator);
    std::array<float, 200> input{};
    const std::array<std::int64_t, 2> shape{20, 10};
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
    Ort::Value in = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape.data(), 2);
    const char* in_names[] = {in_name.get()};
    const char* out_names[] = {out_name.get()};
    (void)s.Run(Ort::RunOptions{nullptr}, in_names, &in, 1, out_names, 1);
  }
  std::printf("%ld\n", resident_kb());
  return 0;
}

long child_rss(const std::string& self, const std::filesystem::path& lc_file, int bands, const std::string& mode) {
  const std::string command =
      "'" + self + "' --memory-child '" + lc_file.string() + "' " + std::to_string(bands) + " " + mode;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  long kb = -1;
  if (std::fscanf(pipe, "%ld", &kb) != 1) kb = -1;
  pclose(pipe);
  return kb;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--memory-child") == 0)
    return memory_child(argv[2], std::atoi(argv[3]), argv[4]);
  const std::filesystem::path file =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::path(CBFIT_SOURCE_DIR) / "O_model/SDSS_g_lc.onnx";
  const double flops = flops_per_row(file);
  std::printf("model %s: %.0f FLOP per row in its dense layers\n", file.string().c_str(), flops);

  Ort::Session session(env(), file.c_str(), single_thread_options());
  std::printf("bare batched runs (intra-op 1, arena off, caller-owned tensors):\n");
  double per_row_20 = 0.0;
  for (const std::size_t rows : {1, 4, 8, 10, 20, 64, 128}) {
    const double s = seconds_per_run(session, rows);
    const double per_row = s / static_cast<double>(rows);
    if (rows == 20) per_row_20 = per_row;
    std::printf("  %3zu rows per run: %6.2f us per row, %6.1f GFLOP/s\n", rows, per_row * 1e6, flops / per_row / 1e9);
  }

  std::printf("resident set of a process with N bands' sessions opened and run (MB):\n");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const char* mode : {"default", "arena-off", "arena-off-intra1", "global"}) {
    const long one = child_rss(self, file, 1, mode), ten = child_rss(self, file, 10, mode);
    const auto mb = [](long kb) { return static_cast<double>(kb) / 1024.0; };
    std::printf("  %-17s 1 band %6.1f, 10 bands %6.1f: %5.2f MB per band beyond the first\n", mode, mb(one), mb(ten),
                (mb(ten) - mb(one)) / 9.0);
  }

  openblas_set_num_threads(1);
  const double peak = sgemm_gflops(1024, 1024, 1024, 3);
  const double small = sgemm_gflops(20, 256, 256, 2000);
  std::printf("sgemm (OpenBLAS, 1 thread): 1024^3 %.1f GFLOP/s; 20 x 256 x 256 %.1f GFLOP/s\n", peak, small);
  const double achieved = flops / per_row_20 / 1e9;
  std::printf("lc runs at 20 rows: %.1f GFLOP/s\n", achieved);
  std::printf("lc runs/sgemm peak = %.3f\n", achieved / peak);
  return 0;
}
