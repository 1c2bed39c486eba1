// Where the model files lie.
#include "model/resource_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace cbfit {
namespace {

namespace fs = std::filesystem;

// Three layouts, one per case: a folder that holds O_model is itself the resource folder; a bin
// folder without it yields its sibling share/cbfit when that has O_model; and when neither exists
// the executable's folder comes back unchanged.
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
  // Taken before the working directory object is built, so the comparison below would expose a
  // path that was resolved against the current folder.
  const std::string before = light_curve_model_path("SDSS_g");
  testing::WorkingDirectory cwd(dir.path());
  EXPECT_EQ(light_curve_model_path("SDSS_g"), before);
  const fs::path root = resource_dir();
  EXPECT_EQ(light_curve_model_path("SDSS_g"), (root / "O_model/SDSS_g_lc.onnx").string());
  EXPECT_EQ(luminosity_model_path("SDSS_g"), (root / "O_model/SDSS_g_pblum.onnx").string());
  EXPECT_EQ(radius_model_path(), (root / "O_model/model_r1_r2.onnx").string());
  EXPECT_EQ(resource_path("O_model/x.onnx"), (root / "O_model" / "x.onnx").string());
  // A path is built for any band name; nothing checks that the file exists.
  EXPECT_EQ(light_curve_model_path("no such band"), (root / "O_model/no such band_lc.onnx").string());
  // Unlike the paths above, which are compared as text, this one must exist on disk, so the test
  // needs band1's model deployed with its executable.
  EXPECT_TRUE(fs::exists(light_curve_model_path("band1")));  // the fixture models beside this test
}

}  // namespace
}  // namespace cbfit
