// A whole run whose radius model is damaged. This test executable lies in a folder of its own,
// beside an O_model folder that holds the affine fixture models of band1 and, as
// model_r1_r2.onnx, a file that is not a model at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "app/entry.h"
#include "support/temp_dir.h"

namespace cbfit {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

TEST(DamagedRadiusModel, IsFoundWhenTheOtherModelsOpenBeforeAnySampling) {
  testing::TempDir dir;
  dir.write("data.json", R"({"phase_shift": false, "l3": [0, 0.5], "q": [0.1, 1.0],
                             "MCMC1_nwalkers": 4, "MCMC1_run_times": 510, "MCMC2_nwalkers": 4, "MCMC2_run_times": 10})");
  dir.write("Input_Data/band1.csv", "Phase,Flux,err\n0.1,0.97,0.01\n0.4,0.95,0.01\n0.7,0.96,0.01\n");
  dir.write("Par_input.csv", "q,t1,incl,t2_t1,f,colat,long,radius,relteff,l3\n-1,6100,80,0.98,0.3,90,45,12,0.92,-1\n");
  std::ostringstream out, err;
  int status = 0;
  {
    testing::WorkingDirectory cwd(dir.path());
    status = run_program(out, err);
  }
  EXPECT_EQ(status, 1);
  EXPECT_THAT(err.str(), AllOf(HasSubstr("model_r1_r2.onnx"), HasSubstr("cannot load")));
  EXPECT_FALSE(std::filesystem::exists(dir / "step1.h5")) << "the damage was found only after sampling";
}

}  // namespace
}  // namespace cbfit
