// Whole runs in folders prepared by someone else: planted links and FIFOs under the output names,
// settings nested without end. A run never writes through a link, never waits on a FIFO, and
// reports what it refuses.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "app/entry.h"
#include "app/run_fit.h"
#include "app/whole_run.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace cbfit {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using testing::light_curve_table;
using testing::run_in;
using testing::RunOutcome;

void lay_out_run(const testing::TempDir& dir, const std::string& extra_settings = "", int stage2_steps = 12) {
  dir.write("data.json", R"({"phase_shift": false, "l3": [0, 0.5], "q": [0.1, 1.0], "incl": [40, 90],
      "MCMC1_nwalkers": 8, "MCMC1_run_times": 510, "MCMC2_nwalkers": 8, "MCMC2_run_times": )" +
                             std::to_string(stage2_steps) + extra_settings + "}");
  dir.write("Input_Data/band1.csv", light_curve_table(0.97));
  dir.write("Input_Data/band3.csv", light_curve_table(0.96));
  dir.write("bandpass.txt", "band1\nband3\n");
  dir.write("Par_input.csv", "q,t1,incl,t2_t1,f,colat,long,radius,relteff,l3\n-1,6100,-1,0.98,0.3,90,45,12,0.92,-1\n");
}

// Every output but the run log, with "seed" on so that the diagnostics are written too.
const std::vector<std::string> kOutputs = {"step1.h5",
                                           "step2.h5",
                                           "lc.png",
                                           "LC_theoretical_band1.csv",
                                           "LC_theoretical_band3.csv",
                                           "Residual_band1.csv",
                                           "Residual_band3.csv",
                                           "MCMC_result.csv",
                                           "step2_corner.png",
                                           "Par_output.csv",
                                           "convergence.csv",
                                           "chains.png"};

// Links planted under every output name, to files elsewhere and to names elsewhere that do not
// exist: the run replaces each link by its own file and writes nothing through it.
TEST(HostileRun, OutputsReplacePlantedLinksAndTheirTargetsStayUntouched) {
  testing::TempDir dir, elsewhere;
  lay_out_run(dir, R"(, "seed": 5)");
  for (std::size_t i = 0; i < kOutputs.size(); ++i) {
    const std::string target = "victim_" + std::to_string(i);
    if (i % 2 == 0) elsewhere.write(target, "precious " + std::to_string(i));
    fs::create_symlink(elsewhere / target, dir / kOutputs[i]);
  }
  const RunOutcome run = run_in(dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, ::testing::Not(HasSubstr("free parameters")));  // 80 observations for 4
  for (std::size_t i = 0; i < kOutputs.size(); ++i) {
    const std::string target = "victim_" + std::to_string(i);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / kOutputs[i]))) << kOutputs[i];
    if (i % 2 == 0)
      EXPECT_EQ(testing::read_file(elsewhere / target), "precious " + std::to_string(i)) << kOutputs[i];
    else
      EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere / target))) << kOutputs[i];
  }
  // No temporary file is left beside the outputs.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

// The run log only grows: a link under its name is refused before anything else is done.
TEST(HostileRun, ALinkedRunLogIsRefusedAndItsTargetStaysUntouched) {
  testing::TempDir dir, elsewhere;
  lay_out_run(dir);
  elsewhere.write("victim", "precious\n");
  fs::create_symlink(elsewhere / "victim", dir / "app.log");
  const RunOutcome run = run_in(dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, AllOf(HasSubstr("cbfit: error: "), HasSubstr("app.log"), HasSubstr("symbolic link")));
  EXPECT_EQ(testing::read_file(elsewhere / "victim"), "precious\n");
  EXPECT_FALSE(fs::exists(dir / "step1.h5"));
}

// A FIFO under an output's name, with a reader so that an old-style writer would not hang but
// pour the output into it: the run stops naming the file and the FIFO receives nothing.
TEST(HostileRun, AFifoUnderAnOutputsNameStopsTheRunNamingIt) {
  ::alarm(120);  // a writer that waits on the FIFO ends the test (SIGALRM) instead of hanging it
  for (const char* name : {"app.log", "Par_output.csv", "lc.png", "MCMC_result.csv"}) {
    testing::TempDir dir;
    lay_out_run(dir);
    const fs::path fifo = dir / name;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const RunOutcome run = run_in(dir);
    char byte = 0;
    const ssize_t got = ::read(reader, &byte, 1);
    ::close(reader);
    EXPECT_EQ(run.status, 1) << name;
    EXPECT_THAT(run.err, AllOf(HasSubstr("cbfit: error: "), HasSubstr(name), HasSubstr("is a FIFO (named pipe)")))
        << name;
    EXPECT_LE(got, 0) << name << ": output went into the FIFO";
    EXPECT_TRUE(fs::is_fifo(fifo)) << name;
  }
  ::alarm(0);
}

// A disk that fills up during a run (each file held to 1 MB here: the chain stores fit, the
// larger figures and the 12,000-row sample table do not) fails the run. The output it fails at
// keeps the earlier run's file whole, and so does the summary: a catalogue tool that counts a
// star done by its Par_output.csv is not misled.
TEST(HostileRun, AFullDiskLeavesTheEarlierOutputsWhole) {
  testing::TempDir dir;
  lay_out_run(dir, R"(, "seed": 11)", 1500);
  const std::vector<std::string> earlier = {"chains.png", "lc.png", "MCMC_result.csv", "step2_corner.png",
                                            "Par_output.csv"};
  for (const std::string& name : earlier) dir.write(name, "the earlier " + name);
  RunOutcome run{};
  {
    const testing::FileSizeLimit full(1 << 20);
    run = run_in(dir);
  }
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, AllOf(HasSubstr("cbfit: error: cannot write "), HasSubstr(std::strerror(EFBIG))));
  std::size_t named = 0;
  for (const std::string& name : earlier) {
    if (run.err.find(name) == std::string::npos && name != "Par_output.csv") continue;
    named += name != "Par_output.csv" ? 1 : 0;
    EXPECT_TRUE(testing::read_file(dir / name) == "the earlier " + name) << name << " was not left whole";
  }
  EXPECT_EQ(named, 1u) << run.err;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

// Settings nested 100,000 levels deep end the run with an error line, not a crash.
TEST(HostileRun, DeeplyNestedSettingsEndTheRunWithAnErrorNamingTheKey) {
  for (const char* key : {"posterior", "moves"}) {
    testing::TempDir dir;
    lay_out_run(dir, std::string(R"(, ")") + key + R"(": )" + std::string(100000, '[') + std::string(100000, ']'));
    const RunOutcome run = run_in(dir);
    EXPECT_EQ(run.status, 1) << key;
    EXPECT_THAT(run.err, AllOf(HasSubstr("cbfit: error: data.json: key \"" + std::string(key) + "\""),
                               HasSubstr("deeper than 64 levels")));
    EXPECT_LT(run.err.size(), 400u);
  }
}

// One row per band: four free parameters (q, incl, two l3) for two observations. The run completes, as it may,
// but says once, before sampling, that its results mean nothing.
TEST(HostileRun, MoreFreeParametersThanObservationsAreWarnedOf) {
  testing::TempDir dir;
  lay_out_run(dir);
  dir.write("Input_Data/band1.csv", "Phase,Flux,err\n0.25,0.97,0.01\n");
  dir.write("Input_Data/band3.csv", "Phase,Flux,err\n0.75,0.96,0.01\n");
  const RunOutcome run = run_in(dir);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("warning: the fit has 4 free parameters but only 2 observations: the data cannot "
                                 "determine them, whatever the goodness of fit says\n"));
}

TEST(ObservationCountWarning, ComesWhenTheObservationsAreFewerThanTwicePerParameter) {
  struct Case {
    std::size_t free, observations;
    const char* start;  // nullptr: no warning
  };
  for (const Case& c :
       {Case{12, 3, "warning: the fit has 12 free parameters but only 3 observations"},
        Case{12, 12, "warning: the fit has 12 free parameters but only 12 observations"},
        Case{12, 23, "warning: the fit has 12 free parameters for only 23 observations (fewer than two"},
        Case{12, 24, nullptr}, Case{3, 300, nullptr}, Case{0, 0, nullptr}}) {
    const auto warning = observation_count_warning(c.free, c.observations);
    if (c.start)
      EXPECT_THAT(warning.value_or(""), ::testing::StartsWith(c.start)) << c.free << " " << c.observations;
    else
      EXPECT_EQ(warning, std::nullopt) << c.free << " " << c.observations;
  }
}

}  // namespace
}  // namespace cbfit
