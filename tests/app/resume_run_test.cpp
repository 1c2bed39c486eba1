// Whole runs with "resume": a run stopped part-way (here killed by the kernel in a second
// process, in the middle of a write) is continued from its chain stores and gives the chains and
// outputs of a run that never stopped; stores that are not the run's own are refused and kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "app/entry.h"
#include "app/whole_run.h"
#include "sampler/chain_store.h"
#include "support/temp_dir.h"

namespace cbfit {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using testing::light_curve_table;
using testing::run_in;
using testing::RunOutcome;

constexpr std::size_t kStage2Steps = 1500;

void lay_out_run(const testing::TempDir& dir, const std::string& extra) {
  dir.write("data.json", R"({"phase_shift": false, "l3": [0, 0.5], "q": [0.1, 1.0], "incl": [40, 90],
      "MCMC1_nwalkers": 8, "MCMC1_run_times": 600, "MCMC2_nwalkers": 8, "MCMC2_run_times": )" +
                             std::to_string(kStage2Steps) + extra + "}");
  dir.write("Input_Data/band1.csv", light_curve_table(0.97));
  dir.write("Input_Data/band3.csv", light_curve_table(0.96));
  dir.write("bandpass.txt", "band1\nband3\n");
  dir.write("Par_input.csv", "q,t1,incl,t2_t1,f,colat,long,radius,relteff,l3\n-1,6100,-1,0.98,0.3,90,45,12,0.92,-1\n");
}

// Runs the program in `dir` in a child process that the kernel kills (SIGXFSZ) as soon as a file
// it writes grows beyond `bytes`: as abrupt as kill -9, at a point that depends only on the run.
int run_killed_at_file_size(const testing::TempDir& dir, std::size_t bytes) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::chdir(dir.path().c_str()) != 0) ::_exit(100);
    std::signal(SIGXFSZ, SIG_DFL);
    const rlimit limit{bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::ostringstream out, err;
    ::_exit(run_program(out, err));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

const std::vector<std::string> kCompared = {"MCMC_result.csv", "Par_output.csv", "LC_theoretical_band1.csv",
                                            "Residual_band3.csv"};

// Killed in stage 1, or in stage 2, without a "seed": the continued run takes the stores' seed,
// and its chains and tables equal those of an uninterrupted run with that seed. Both modes: full
// mode moves stuck walkers during each stage's burn-in, so a stage stopped inside it starts again.
TEST(ResumeRun, AKilledRunContinuesToTheChainsOfAnUninterruptedOne) {
  for (const std::string mode : {"refine", "full"}) {
    const std::string posterior = R"(, "posterior": ")" + mode + "\"";
    // The sizes of a complete run's stores place the kill in either stage.
    testing::TempDir sizes;
    lay_out_run(sizes, posterior + R"(, "resume": true, "seed": 1)");
    ASSERT_EQ(run_in(sizes).status, 0);
    const std::size_t stage1_bytes = fs::file_size(sizes / "step1.h5");
    const std::size_t stage2_bytes = fs::file_size(sizes / "step2.h5");
    ASSERT_GT(stage2_bytes, stage1_bytes + 100000);

    for (const std::size_t limit : {stage1_bytes / 2, (stage1_bytes + stage2_bytes) / 2}) {
      const bool in_stage2 = limit > stage1_bytes;
      SCOPED_TRACE(mode + (in_stage2 ? ", killed in stage 2" : ", killed in stage 1"));
      testing::TempDir killed;
      lay_out_run(killed, posterior + R"(, "resume": true)");
      const int status = run_killed_at_file_size(killed, limit);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
      const auto stopped = read_resume_point(killed / (in_stage2 ? "step2.h5" : "step1.h5"));
      ASSERT_TRUE(stopped.has_value());
      EXPECT_GT(stopped->iteration, 0u);
      EXPECT_LT(stopped->iteration, in_stage2 ? kStage2Steps : 600u);
      EXPECT_EQ(fs::exists(killed / "step2.h5"), in_stage2);

      const RunOutcome resumed = run_in(killed);
      ASSERT_EQ(resumed.status, 0) << resumed.err;
      const std::optional<std::uint64_t> seed = read_seed(killed / "step1.h5");
      ASSERT_TRUE(seed.has_value());

      testing::TempDir whole;
      lay_out_run(whole, posterior + R"(, "seed": )" + std::to_string(*seed));
      const RunOutcome uninterrupted = run_in(whole);
      ASSERT_EQ(uninterrupted.status, 0) << uninterrupted.err;
      for (const char* store : {"step1.h5", "step2.h5"}) {
        const Chain a = read_chain(killed / store), b = read_chain(whole / store);
        EXPECT_EQ(a.steps, b.steps) << store;
        EXPECT_TRUE(a.data == b.data) << store;
        EXPECT_TRUE(read_log_prob(killed / store).data == read_log_prob(whole / store).data) << store;
      }
      for (const std::string& file : kCompared)
        EXPECT_TRUE(testing::read_file(killed / file) == testing::read_file(whole / file)) << file;
      EXPECT_EQ(resumed.out, uninterrupted.out);
    }
  }
}

// Stores of another run (other settings, or written without "resume") are refused with a message
// naming them, and nothing is deleted; matching complete stores are continued with nothing left
// to sample, to the same results.
TEST(ResumeRun, StoresThatAreNotTheRunsOwnAreRefusedAndKept) {
  testing::TempDir dir;
  lay_out_run(dir, R"(, "resume": true, "seed": 3)");
  const RunOutcome first = run_in(dir);
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string table = testing::read_file(dir / "MCMC_result.csv");
  const RunOutcome again = run_in(dir);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, first.out);
  EXPECT_TRUE(testing::read_file(dir / "MCMC_result.csv") == table);

  const std::string step1 = testing::read_file(dir / "step1.h5"), step2 = testing::read_file(dir / "step2.h5");
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"another seed", [&] { lay_out_run(dir, R"(, "resume": true, "seed": 4)"); }, "other inputs, settings or seed"},
      {"other settings", [&] { lay_out_run(dir, R"(, "resume": true, "seed": 3, "default_sigma": 0.002)"); },
       "other inputs, settings or seed"},
      {"another light curve",
       [&] {
         lay_out_run(dir, R"(, "resume": true, "seed": 3)");
         dir.write("Input_Data/band3.csv", light_curve_table(0.95));
       },
       "other inputs, settings or seed"},
  };
  for (const Case& c : cases) {
    c.change();
    const RunOutcome run = run_in(dir);
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_THAT(run.err, AllOf(HasSubstr("cbfit: error: step1.h5: this chain store cannot be continued"),
                               HasSubstr(c.why), HasSubstr("nothing was deleted")))
        << c.name;
    EXPECT_TRUE(testing::read_file(dir / "step1.h5") == step1) << c.name;
    EXPECT_TRUE(testing::read_file(dir / "step2.h5") == step2) << c.name;
  }

  // Stores of a run without "resume" hold no resume point.
  testing::TempDir plain;
  lay_out_run(plain, R"(, "seed": 3)");
  ASSERT_EQ(run_in(plain).status, 0);
  const std::string plain_step1 = testing::read_file(plain / "step1.h5");
  lay_out_run(plain, R"(, "seed": 3, "resume": true)");
  const RunOutcome refused = run_in(plain);
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("step1.h5: this chain store cannot be continued (\"resume\" is on): it was "
                                     "written by a run without \"resume\"; nothing was deleted"));
  EXPECT_TRUE(testing::read_file(plain / "step1.h5") == plain_step1);

  // Both conventions are always fitted afresh.
  lay_out_run(plain, R"(, "resume": true, "both_conventions": true)");
  const RunOutcome both = run_in(plain);
  EXPECT_EQ(both.status, 1);
  EXPECT_THAT(both.err, HasSubstr("data.json: key \"resume\" cannot be combined with \"both_conventions\""));
  EXPECT_TRUE(testing::read_file(plain / "step1.h5") == plain_step1);

  lay_out_run(plain, R"(, "resume": true, "posterior": "full", "tempering": 3)");
  const RunOutcome tempered = run_in(plain);
  EXPECT_EQ(tempered.status, 1);
  EXPECT_THAT(tempered.err, HasSubstr("data.json: key \"resume\" cannot be combined with \"tempering\""));
  EXPECT_TRUE(testing::read_file(plain / "step1.h5") == plain_step1);

  // The key takes true or false only.
  lay_out_run(plain, R"(, "resume": "yes")");
  const RunOutcome bad = run_in(plain);
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("data.json: key \"resume\" must be true or false"));
  EXPECT_TRUE(testing::read_file(plain / "step1.h5") == plain_step1);
}

}  // namespace
}  // namespace cbfit
