// Sessions: the contract check at opening, the custom metadata, and every shipped model.
#include "model/model_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "model/row_runner.h"
#include "support/error_message.h"
#include "support/onnx_metadata.h"
#include "support/temp_dir.h"
#include "util/errors.h"

namespace cbfit {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path kModels = fs::path(CBFIT_TEST_DATA_DIR) / "models";

TEST(ModelSession, RejectsFilesThatBreakTheContractNamingFileAndShapes) {
  const auto options = make_session_options();
  struct Case {
    const char* file;
    ModelKind kind;
    std::vector<const char*> fragments;
  };
  // Each case pairs a file with the kind it is opened as and the texts its error must hold. For a
  // shape error these are the shape the kind needs and the one the file has: a light curve needs
  // [N,10] inputs and the first file has [N,7]. The last file is a valid light-curve model that
  // fails only because it is opened as a radius model.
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
      // Reached only when the constructor did not throw. The failure is not fatal, so the
      // remaining cases still run; an exception of another type would leave the loop and end the
      // test.
      ADD_FAILURE() << c.file << " was accepted";
    } catch (const ModelError& e) {
      for (const char* fragment : c.fragments) EXPECT_THAT(e.what(), HasSubstr(fragment)) << c.file;
    }
  }
  // A path that exists but is no regular file says what it is.
  for (const auto& [path, kind] :
       {std::pair<std::filesystem::path, const char*>{kModels / "affine/O_model", "is a folder"},
        std::pair<std::filesystem::path, const char*>{"/dev/null", "is a character device"}}) {
    // The init capture gives the lambda a reference of its own, because before C++20 a structured
    // binding could not be captured by name.
    EXPECT_THAT(
        testing::error_of<ModelError>([&, &path = path] { ModelSession s(path, options, ModelKind::light_curve); }),
        AllOf(HasSubstr(path.string()), HasSubstr(kind), Not(HasSubstr("does not exist"))));
  }
}

// The runtime's telemetry stays off: a run writes nothing under the user's home folder. (Each
// test runs in a process of its own, so the runtime's environment is made here, under this HOME.)
TEST(ModelSession, TheRuntimeWritesNothingUnderTheHomeFolder) {
  const testing::TempDir home;
  const char* previous = std::getenv("HOME");
  // Copied before setenv, which may invalidate the string getenv returned. Afterwards the old
  // pointer is only tested for null, which tells an unset HOME from an empty one.
  const std::string saved = previous ? previous : "";
  ::setenv("HOME", home.path().c_str(), 1);
  {
    // HOME must already point at the temporary folder when the session is made. The inner scope
    // destroys the runner and the session before HOME is put back and the folder is inspected, so
    // anything written during their teardown is caught too.
    const ModelSession session(kModels / "affine/O_model/band1_lc.onnx", make_session_options(),
                               ModelKind::light_curve);
    RowRunner runner(session);
    const std::vector<double> row(10, 0.5);
    EXPECT_EQ(runner.run(row).size(), 100u);
  }
  if (previous)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
  // The streamed part is evaluated only if the expectation fails, so the iterator is dereferenced
  // only when the folder has an entry to name.
  EXPECT_TRUE(fs::is_empty(home.path())) << fs::directory_iterator(home.path())->path();
}

TEST(ModelSession, ReadsCustomMetadataAndReportsAbsentKeys) {
  const testing::TempDir dir;
  const fs::path file = dir / "band1_lc.onnx";
  // The metadata goes into a private copy, since other tests open the same fixture and expect it
  // unchanged. Both keys are appended before the session is opened on the copy.
  fs::copy_file(kModels / "affine/O_model/band1_lc.onnx", file);
  const std::string box = R"({"q":[0.05,1]})";
  testing::append_onnx_metadata(file, kValidityBoxKey, box);
  testing::append_onnx_metadata(file, kFluxRmsErrorKey, "0.0012");
  const ModelSession with(file, make_session_options(), ModelKind::light_curve);
  EXPECT_EQ(with.metadata(kValidityBoxKey), box);
  EXPECT_EQ(with.metadata(kFluxRmsErrorKey), "0.0012");
  // An absent key must give nullopt, not an empty string, even when the file carries other custom
  // metadata.
  EXPECT_EQ(with.metadata(kFluxErrorFactorKey), std::nullopt);
  const ModelSession without(kModels / "affine/O_model/band1_lc.onnx", make_session_options(), ModelKind::light_curve);
  EXPECT_EQ(without.metadata(kValidityBoxKey), std::nullopt);
}

// Every shipped model opens and honours its contract, and its outputs are finite in the middle of
// the validity box.
TEST(ShippedModels, All39LoadAndHonourTheirContract) {
  const fs::path dir = fs::path(CBFIT_SOURCE_DIR) / "O_model";
  if (!fs::exists(dir / "model_r1_r2.onnx")) GTEST_SKIP() << "no shipped models in " << dir;
  // Nineteen bands with a light-curve and a luminosity file each, plus the one radius model, make
  // the 39 of the test's name.
  const char* bands[] = {"Cousins_I", "Cousins_R", "Gaia_BP",   "Gaia_G",    "Gaia_RP",
                         "Johnson_B", "Johnson_I", "Johnson_R", "Johnson_V", "Kepler_mean",
                         "SDSS_g",    "SDSS_i",    "SDSS_r",    "SDSS_z",    "SuperWASP_post2004",
                         "TESS_T",    "ZTF_g",     "ZTF_i",     "ZTF_r"};
  const auto options = make_session_options();
  // The nine shared values and the extra 0.3 form one row of ten inputs, which serves both model
  // kinds of every band.
  const auto x = model_row(SharedValues{0.5, 6000, 60, 1.0, 0.5, 90, 180, 30, 1.0}, 0.3);
  const std::vector<std::vector<double>> row{{x.begin(), x.end()}};
  for (const char* band : bands) {
    const ModelSession lc(dir / (std::string(band) + "_lc.onnx"), options, ModelKind::light_curve);
    const ModelSession pb(dir / (std::string(band) + "_pblum.onnx"), options, ModelKind::passband_luminosity);
    for (double v : first_row(run_model(lc, row))) EXPECT_TRUE(std::isfinite(v)) << band;
    for (double v : first_row(run_model(pb, row))) EXPECT_TRUE(std::isfinite(v)) << band;
  }
  const ModelSession r(dir / "model_r1_r2.onnx", options, ModelKind::radius_potential);
  const auto rr = first_row(run_model(r, std::vector<std::vector<double>>{{0.5, 0.5}}));
  // The radius model takes two inputs instead of ten, and here the number of outputs is what is
  // checked.
  ASSERT_EQ(rr.size(), 3u);
}

}  // namespace
}  // namespace cbfit
