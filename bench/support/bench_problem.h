#pragma once
// A fit of realistic size for benchmarks: three bands (SDSS_g, SDSS_r, SDSS_i) of 500 observed
// points each on the realistic-size fixture models (10 -> 256 -> 256 -> 256 -> 100, tanh), with
// every shared parameter and every third light free. CBFIT_BENCH_MODELS=DIR runs the models of
// DIR instead (e.g. O_model), to compare model files side by side.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "likelihood/likelihood.h"
#include "model/model_session.h"
#include "model/resource_paths.h"

namespace cbfit::bench {

inline std::filesystem::path realistic_models() {
  if (const char* dir = std::getenv("CBFIT_BENCH_MODELS"); dir != nullptr && *dir != '\0') return dir;
  return std::filesystem::path(CBFIT_SOURCE_DIR) / "tests/data/models/realistic/O_model";
}

struct BenchProblem {
  std::vector<std::string> bands{"SDSS_g", "SDSS_r", "SDSS_i"};
  std::vector<ModelSession> lc_sessions;
  std::vector<ModelSession> luminosity_sessions;
  std::vector<LightCurve> data;
  ParameterLayout layout =
      make_layout(SharedValues{-1, -1, -1, -1, -1, -1, -1, -1, -1}, std::vector<double>{-1, -1, -1});
  std::vector<Range> box{{0.1, 1}, {5000, 7000}, {50, 90}, {0.9, 1.1}, {0, 1},   {0, 180},
                         {0, 360}, {5, 40},      {0.7, 1}, {0, 0.5},   {0, 0.5}, {0, 0.5}};
  std::vector<double> theta{0.4, 6000, 80, 1.0, 0.4, 90, 120, 20, 0.9, 0.1, 0.1, 0.1};

  explicit BenchProblem(std::size_t points = 500, SessionSettings settings = {}) {
    const auto options = make_session_options(settings);
    for (const auto& b : bands) {
      lc_sessions.emplace_back(realistic_models() / (b + "_lc.onnx"), options, ModelKind::light_curve);
      luminosity_sessions.emplace_back(realistic_models() / (b + "_pblum.onnx"), options,
                                       ModelKind::passband_luminosity);
    }
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (std::size_t b = 0; b < bands.size(); ++b) {
      LightCurve lc;
      for (std::size_t i = 0; i < points; ++i) lc.phase.push_back(u(rng));
      std::sort(lc.phase.begin(), lc.phase.end());
      for (std::size_t i = 0; i < points; ++i) {
        lc.flux.push_back(0.9 + 0.05 * u(rng));
        lc.err.push_back(0.005);
      }
      data.push_back(std::move(lc));
    }
  }
  FitProblem problem() const { return FitProblem{&layout, &data, &lc_sessions, &bands}; }

  // `count` positions around theta (each entry within 1 % of its range), all inside the box; the
  // same positions every call.
  std::vector<double> positions_near_theta(std::size_t count) const {
    std::mt19937_64 rng(1);
    std::vector<double> positions;
    for (std::size_t w = 0; w < count; ++w)
      for (std::size_t k = 0; k < theta.size(); ++k) {
        const double width = box[k].high - box[k].low;
        const double jitter = 0.02 * width * (std::generate_canonical<double, 53>(rng) - 0.5);
        positions.push_back(theta[k] + jitter);
      }
    return positions;
  }
};

// The floor of one evaluation: bare single-row Run calls, one per band, on caller-owned buffers.
class BareRuns {
 public:
  explicit BareRuns(const std::vector<ModelSession>& sessions) : sessions_(&sessions) {
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
    for (const ModelSession& s : sessions) {
      const std::size_t in = contract_of(s.kind()).input_width, out = contract_of(s.kind()).output_width;
      inputs_.emplace_back(in, 0.5f);
      outputs_.emplace_back(out, 0.0f);
      const std::array<int64_t, 2> in_shape{1, static_cast<int64_t>(in)}, out_shape{1, static_cast<int64_t>(out)};
      in_values_.push_back(Ort::Value::CreateTensor<float>(memory, inputs_.back().data(), in, in_shape.data(), 2));
      out_values_.push_back(Ort::Value::CreateTensor<float>(memory, outputs_.back().data(), out, out_shape.data(), 2));
    }
  }
  void run_all() {
    for (std::size_t i = 0; i < sessions_->size(); ++i) {
      const ModelSession& s = (*sessions_)[i];
      const char* in_name = s.input_name();
      s.session().Run(run_options_, &in_name, &in_values_[i], 1, s.output_names().data(), &out_values_[i], 1);
    }
  }

 private:
  const std::vector<ModelSession>* sessions_;
  std::vector<std::vector<float>> inputs_, outputs_;
  std::vector<Ort::Value> in_values_, out_values_;
  Ort::RunOptions run_options_;
};

// Collects the median real time of every benchmark run with repetitions.
class MedianCollector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        medians[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

}  // namespace cbfit::bench
