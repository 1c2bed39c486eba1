// Running sessions: every output of a batch run, the radius model, and one session shared by
// several threads.
#include "model/row_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "fixtures/fixture_models.h"
#include "util/errors.h"

namespace cbfit {
namespace {

namespace fs = std::filesystem;

const fs::path kModels = fs::path(CBFIT_TEST_DATA_DIR) / "models";

// The shift moves only the first shared value, so different shifts give different rows and thus
// different model inputs.
std::array<double, 10> sample_input(double shift) {
  return model_row(SharedValues{0.3 + shift, 6000, 80, 0.98, 0.4, 90, 120, 20, 0.9}, 0.1);
}

TEST(OnnxPredict, ReturnsEveryOutputWithShapeAndTypeAndTheClosedFormValues) {
  const ModelSession lc(kModels / "affine/O_model/band2_lc.onnx", make_session_options(), ModelKind::light_curve);
  const auto x = sample_input(0.0);
  const std::vector<std::vector<double>> rows{{x.begin(), x.end()}};
  const std::vector<Ort::Value> out = run_model(lc, rows);
  ASSERT_EQ(out.size(), 1u);
  const auto info = out[0].GetTensorTypeAndShapeInfo();
  EXPECT_EQ(info.GetShape(), (std::vector<int64_t>{1, 100}));
  EXPECT_EQ(info.GetElementType(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  const auto expected = fixtures::affine_lc(2, x);
  const std::vector<double> got = first_row(out);
  // The tolerance is relative because the outputs are float32, whose relative spacing is about
  // 1.2e-7; 1e-6 leaves room for a few roundings.
  for (std::size_t k = 0; k < 100; ++k) EXPECT_NEAR(got[k], expected[k], 1e-6 * std::abs(expected[k])) << k;

  RowRunner runner(lc);
  const auto fast = runner.run(x);
  // Exact equality is intended: both paths run the same session on the same row, and widening a
  // float to double loses nothing.
  for (std::size_t k = 0; k < 100; ++k) EXPECT_EQ(static_cast<double>(fast[k]), got[k]) << k;
}

TEST(OnnxPredict, RadiusModelTakesQAndFUnscaled) {
  const ModelSession r(kModels / "affine/O_model/model_r1_r2.onnx", make_session_options(),
                       ModelKind::radius_potential);
  const std::vector<std::vector<double>> qf{{0.5, 0.25}};
  const auto got = first_row(run_model(r, qf));
  const auto expected = fixtures::affine_r1r2(0.5, 0.25);
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(got[i], expected[i], 1e-6) << i;
}

TEST(OnnxPredict, OneSessionServesSeveralThreadsAtOnce) {
  const ModelSession lc(kModels / "affine/O_model/band1_lc.onnx", make_session_options(), ModelKind::light_curve);
  constexpr int kThreads = 4;
  constexpr int kRuns = 200;
  // Sized before the threads start and never resized, so each thread can count in its own element
  // without a lock. The counts are read after every join.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the session and
    // the counters are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      RowRunner runner(lc);
      for (int i = 0; i < kRuns; ++i) {
        // Every run of every thread gets its own input, so results mixed up between threads would
        // show. Thread 1 at run 5 has shift 0.001 * 205 = 0.205, which makes the first shared
        // value 0.505.
        const auto x = sample_input(0.001 * (t * kRuns + i));
        const auto expected = fixtures::affine_lc(1, x);
        std::vector<double> got;
        // Odd runs use run_model and even runs the thread's own RowRunner, so both paths are in
        // use on the shared session at once.
        if (i % 2) {
          got = first_row(run_model(lc, std::vector<std::vector<double>>{{x.begin(), x.end()}}));
        } else {
          const auto row = runner.run(x);
          got.assign(row.begin(), row.end());
        }
        for (std::size_t k = 0; k < 100; ++k)
          if (std::abs(got[k] - expected[k]) > 1e-6 * std::abs(expected[k])) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace cbfit
