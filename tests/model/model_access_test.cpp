/*
 * Checks the way from starting values to model output: scaling the inputs, finding the model
 * files, opening them and running them. model_row turns the shared values and one further number
 * into a row of ten, a ModelSession opens a file and holds its tensor shapes against the given
 * ModelKind, and the row then goes through run_model or a RowRunner. Results from the small
 * fixture models are compared with closed-form values, also with several threads on one session.
 * The last test opens and runs the shipped models instead, and is skipped when they are not there.
 */
#include "model/model_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fixtures/fixture_models.h"
#include "support/onnx_metadata.h"
#include "support/temp_dir.h"
#include "util/errors.h"

namespace cbfit {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// The root comes from a macro set at build time, so the fixtures are found from any working
// directory.
const fs::path kModels = fs::path(CBFIT_TEST_DATA_DIR) / "models";

// Traced by position: 6000 is divided by 7000, 45 becomes 0.5, 90 becomes 0.5, 180 becomes 0.5, 30
// becomes 0.5, and the last value 0.6 becomes 1. The other four pass unchanged. EXPECT_DOUBLE_EQ
// allows four units in the last place, so computing 6000/7000 in float would fail.
TEST(ParInput, ScalesEveryPositionInDoublePrecision) {
  const SharedValues shared{0.35, 6000, 45, 0.95, 0.3, 90, 180, 30, 0.8};
  const auto x = model_row(shared, 0.6);
  const std::array<double, 10> expected{0.35, 6000.0 / 7000.0, 0.5, 0.95, 0.3, 0.5, 0.5, 0.5, 0.8, 1.0};
  for (std::size_t i = 0; i < 10; ++i) EXPECT_DOUBLE_EQ(x[i], expected[i]) << "position " << i + 1;
}

// Three layouts in order of preference. "build" holds O_model itself and is returned as it is.
// "prefix/bin" does not, so the neighbouring share/cbfit is taken. "bare/bin" has neither and
// comes back unchanged, so the function gives a folder even when there are no models.
TEST(ResourcePaths, ExecutableFolderThenInstalledShareFolder) {
  testing::TempDir dir;
  fs::create_directories(dir / "build/O_model");
  fs::create_directories(dir / "prefix/bin");
  fs::create_directories(dir / "prefix/share/cbfit/O_model");
  fs::create_directories(dir / "bare/bin");
  EXPECT_EQ(resource_dir_for(dir / "build"), dir / "build");
  EXPECT_EQ(resource_dir_for(dir / "prefix/bin"), dir / "prefix/share/cbfit");
  EXPECT_EQ(resource_dir_for(dir / "bare/bin"), dir / "bare/bin");
}

TEST(ResourcePaths, ModelPathsFollowTheExecutableNotTheWorkingDirectory) {
  testing::TempDir dir;
  // Has to be taken before the working directory changes, as it is the value that must survive the
  // change.
  const std::string before = light_curve_model_path("SDSS_g");
  // Declared after dir and therefore destroyed before it, so the guard ends while the temporary
  // folder object still exists.
  testing::WorkingDirectory cwd(dir.path());
  EXPECT_EQ(light_curve_model_path("SDSS_g"), before);
  const fs::path root = resource_dir();
  EXPECT_EQ(light_curve_model_path("SDSS_g"), (root / "O_model/SDSS_g_lc.onnx").string());
  EXPECT_EQ(luminosity_model_path("SDSS_g"), (root / "O_model/SDSS_g_pblum.onnx").string());
  EXPECT_EQ(radius_model_path(), (root / "O_model/model_r1_r2.onnx").string());
  EXPECT_EQ(resource_path("O_model/x.onnx"), (root / "O_model" / "x.onnx").string());
  // A path is built for any band name; nothing checks that the file exists.
  EXPECT_EQ(light_curve_model_path("no such band"), (root / "O_model/no such band_lc.onnx").string());
  EXPECT_TRUE(fs::exists(light_curve_model_path("band1")));  // the fixture models beside this test
}

TEST(ModelSession, RejectsFilesThatBreakTheContractNamingFileAndShapes) {
  const auto options = make_session_options();
  struct Case {
    const char* file;
    ModelKind kind;
    // Texts that must all appear in the message: the file name and, for a shape error, both the
    // required and the found shape.
    std::vector<const char*> fragments;
  };
  // The last case is a sound light-curve model opened as radius_potential. It shows that the
  // contract follows the kind the caller passes, and is not guessed from the file: two inputs are
  // required and ten are found.
  const std::vector<Case> cases = {
      {"bad/O_model/wrongin_lc.onnx", ModelKind::light_curve, {"wrongin_lc.onnx", "[N,10]", "[N,7]"}},
      {"bad/O_model/wrongout_lc.onnx", ModelKind::light_curve, {"wrongout_lc.onnx", "[N,100]", "[N,99]"}},
      {"bad/O_model/wrongout_pblum.onnx", ModelKind::passband_luminosity, {"wrongout_pblum.onnx", "[N,2]", "[N,3]"}},
      {"bad/O_model/notamodel_lc.onnx", ModelKind::light_curve, {"notamodel_lc.onnx", "cannot load"}},
      {"bad/O_model/missing_lc.onnx", ModelKind::light_curve, {"missing_lc.onnx", "does not exist"}},
      {"affine/O_model/band1_lc.onnx", ModelKind::radius_potential, {"band1_lc.onnx", "[N,2]", "[N,10]"}},
  };
  for (const Case& c : cases) {
    try {
      ModelSession s(kModels / c.file, options, c.kind);
      ADD_FAILURE() << c.file << " was accepted";
    } catch (const ModelError& e) {
      for (const char* fragment : c.fragments) EXPECT_THAT(e.what(), HasSubstr(fragment)) << c.file;
    }
  }
  // A path that exists but is no regular file says what it is.
  for (const auto& [path, kind] : {std::pair<std::filesystem::path, const char*>{kModels / "affine/O_model", "is a folder"},
                                   std::pair<std::filesystem::path, const char*>{"/dev/null", "is a character device"}}) {
    try {
      ModelSession s(path, options, ModelKind::light_curve);
      ADD_FAILURE() << path << " was accepted";
    } catch (const ModelError& e) {
      // The negative check matters because a test for "regular file" alone would report a folder
      // or a device as missing, and send the user looking for a file that is there.
      EXPECT_THAT(e.what(), AllOf(HasSubstr(path.string()), HasSubstr(kind), Not(HasSubstr("does not exist"))));
    }
  }
}

// Only the first shared value moves with the shift, which is enough to give each shift its own row
// and its own expected output.
std::array<double, 10> sample_input(double shift) {
  return model_row(SharedValues{0.3 + shift, 6000, 80, 0.98, 0.4, 90, 120, 20, 0.9}, 0.1);
}

TEST(OnnxPredict, ReturnsEveryOutputWithShapeAndTypeAndTheClosedFormValues) {
  // The band2 file goes with the 2 passed to affine_lc below; the two have to change together.
  const ModelSession lc(kModels / "affine/O_model/band2_lc.onnx", make_session_options(), ModelKind::light_curve);
  const auto x = sample_input(0.0);
  const std::vector<std::vector<double>> rows{{x.begin(), x.end()}};
  const std::vector<Ort::Value> out = run_model(lc, rows);
  // An assertion and not an expectation, because out[0] is read next.
  ASSERT_EQ(out.size(), 1u);
  const auto info = out[0].GetTensorTypeAndShapeInfo();
  EXPECT_EQ(info.GetShape(), (std::vector<int64_t>{1, 100}));
  EXPECT_EQ(info.GetElementType(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  const auto expected = fixtures::affine_lc(2, x);
  const std::vector<double> got = first_row(out);
  // The model answers in float, which carries about seven significant digits, so the comparison
  // with the double formula allows a relative error of 1e-6.
  for (std::size_t k = 0; k < 100; ++k) EXPECT_NEAR(got[k], expected[k], 1e-6 * std::abs(expected[k])) << k;

  RowRunner runner(lc);
  const auto fast = runner.run(x);
  // Compared exactly and without a tolerance: the runner is another route to the same result and
  // must not differ from run_model in any value.
  for (std::size_t k = 0; k < 100; ++k) EXPECT_EQ(static_cast<double>(fast[k]), got[k]) << k;
}

TEST(OnnxPredict, RadiusModelTakesQAndFUnscaled) {
  const ModelSession r(kModels / "affine/O_model/model_r1_r2.onnx", make_session_options(), ModelKind::radius_potential);
  // The pair goes in as it is, without model_row, since this model takes two inputs and not the
  // row of ten.
  const std::vector<std::vector<double>> qf{{0.5, 0.25}};
  const auto got = first_row(run_model(r, qf));
  const auto expected = fixtures::affine_r1r2(0.5, 0.25);
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(got[i], expected[i], 1e-6) << i;
}

TEST(ModelSession, ReadsCustomMetadataAndReportsAbsentKeys) {
  const testing::TempDir dir;
  const fs::path file = dir / "band1_lc.onnx";
  // The metadata is appended to a copy because the fixture is shared with other tests, and is
  // opened again below as the file without metadata.
  fs::copy_file(kModels / "affine/O_model/band1_lc.onnx", file);
  const std::string box = R"({"q":[0.05,1]})";
  testing::append_onnx_metadata(file, kValidityBoxKey, box);
  testing::append_onnx_metadata(file, kFluxRmsErrorKey, "0.0012");
  const ModelSession with(file, make_session_options(), ModelKind::light_curve);
  EXPECT_EQ(with.metadata(kValidityBoxKey), box);
  EXPECT_EQ(with.metadata(kFluxRmsErrorKey), "0.0012");
  // An absent key gives nullopt and not an empty string, so callers can tell it from a key with an
  // empty value.
  EXPECT_EQ(with.metadata(kFluxErrorFactorKey), std::nullopt);
  const ModelSession without(kModels / "affine/O_model/band1_lc.onnx", make_session_options(), ModelKind::light_curve);
  EXPECT_EQ(without.metadata(kValidityBoxKey), std::nullopt);
}

TEST(OnnxPredict, OneSessionServesSeveralThreadsAtOnce) {
  const ModelSession lc(kModels / "affine/O_model/band1_lc.onnx", make_session_options(), ModelKind::light_curve);
  constexpr int kThreads = 4;
  constexpr int kRuns = 200;
  // Each thread writes only its own element, so no lock is needed. The workers count, and the
  // expectations run on the main thread after the join.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs;
    // everything else outlives the threads and is taken by reference.
    threads.emplace_back([&, t] {
      // The session is shared, but each thread has a runner of its own.
      RowRunner runner(lc);
      for (int i = 0; i < kRuns; ++i) {
        // No two runs share a shift: thread 0 ends at 0.199 and thread 1 starts at 0.2. A result
        // that leaked from another thread would therefore not match the expected values.
        const auto x = sample_input(0.001 * (t * kRuns + i));
        const auto expected = fixtures::affine_lc(1, x);
        std::vector<double> got;
        // Odd runs use run_model and even runs the runner, so both routes are active on the
        // session at the same time.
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
  // Joining comes before the counters are read and before the session goes out of scope; a
  // std::thread destroyed while joinable would end the program.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace cbfit

namespace cbfit {
namespace {

// Every shipped model opens and honours its contract, and its outputs are finite in the middle of
// the validity box.
TEST(ShippedModels, All39LoadAndHonourTheirContract) {
  const fs::path dir = fs::path(CBFIT_SOURCE_DIR) / "O_model";
  // Only the radius model is probed. Once it is there, any other missing file makes a constructor
  // throw and fails the test.
  if (!fs::exists(dir / "model_r1_r2.onnx")) GTEST_SKIP() << "no shipped models in " << dir;
  // 19 bands with two models each, plus the radius model, make the 39 of the test's name.
  const char* bands[] = {"Cousins_I", "Cousins_R", "Gaia_BP",  "Gaia_G", "Gaia_RP", "Johnson_B", "Johnson_I",
                         "Johnson_R", "Johnson_V", "Kepler_mean", "SDSS_g", "SDSS_i", "SDSS_r", "SDSS_z",
                         "SuperWASP_post2004", "TESS_T", "ZTF_g", "ZTF_i", "ZTF_r"};
  const auto options = make_session_options();
  const auto x = model_row(SharedValues{0.5, 6000, 60, 1.0, 0.5, 90, 180, 30, 1.0}, 0.3);
  // One row serves both models of a band, since the light-curve and the luminosity model take the
  // same ten inputs.
  const std::vector<std::vector<double>> row{{x.begin(), x.end()}};
  for (const char* band : bands) {
    const ModelSession lc(dir / (std::string(band) + "_lc.onnx"), options, ModelKind::light_curve);
    const ModelSession pb(dir / (std::string(band) + "_pblum.onnx"), options, ModelKind::passband_luminosity);
    for (double v : first_row(run_model(lc, row))) EXPECT_TRUE(std::isfinite(v)) << band;
    for (double v : first_row(run_model(pb, row))) EXPECT_TRUE(std::isfinite(v)) << band;
  }
  const ModelSession r(dir / "model_r1_r2.onnx", options, ModelKind::radius_potential);
  const auto rr = first_row(run_model(r, std::vector<std::vector<double>>{{0.5, 0.5}}));
  ASSERT_EQ(rr.size(), 3u);
}

}  // namespace
}  // namespace cbfit
