// Whole runs with the opt-in uncertainty settings ("seed", "posterior", "model_error",
// "model_sigma") on the affine fixture models beside this test executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "app/entry.h"
#include "app/whole_run.h"
#include "inputs/csv_table.h"
#include "sampler/chain_store.h"
#include "support/temp_dir.h"

namespace cbfit {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::light_curve_table;
using ::testing::Not;
using testing::run_in;
using testing::RunOutcome;

// q, incl and both l3 free; `extra` adds keys to the settings.
void lay_out_run(const testing::TempDir& dir, const std::string& extra) {
  // The extra text lands directly before the closing brace, so it must be empty or start with a
  // comma.
  dir.write("data.json", R"({"phase_shift": false, "l3": [0, 0.5], "q": [0.1, 1.0], "incl": [40, 90],
      "MCMC1_nwalkers": 8, "MCMC1_run_times": 540, "MCMC2_nwalkers": 8, "MCMC2_run_times": 40)" +
                             extra + "}");
  dir.write("Input_Data/band1.csv", light_curve_table(0.97));
  dir.write("Input_Data/band3.csv", light_curve_table(0.96));
  // These names match the CSV file names under Input_Data and reappear in output names such as
  // Residual_band3.csv.
  dir.write("bandpass.txt", "band1\nband3\n");
  // The columns holding -1 (q, incl, l3) are the free ones. The single l3 column stands for one
  // parameter per band, which makes four free parameters in all.
  dir.write("Par_input.csv", "q,t1,incl,t2_t1,f,colat,long,radius,relteff,l3\n-1,6100,-1,0.98,0.3,90,45,12,0.92,-1\n");
}

// The images are compared too, so plotting has to be as repeatable as sampling.
const std::vector<std::string> kOutputs = {
    "step1.h5",        "step2.h5",         "lc.png",         "LC_theoretical_band1.csv", "Residual_band3.csv",
    "MCMC_result.csv", "step2_corner.png", "Par_output.csv", "convergence.csv",          "chains.png"};

TEST(UncertaintyRun, TheSameSeedGivesIdenticalFilesAndConsoleInBothModes) {
  for (const char* mode : {"refine", "full"}) {
    const std::string extra = R"(, "seed": 424242, "posterior": ")" + std::string(mode) + R"(", "model_sigma": 0.002)";
    // The two runs differ only in their folder, so equal output also means that the console text
    // does not depend on the folder's path.
    testing::TempDir first, second;
    lay_out_run(first, extra);
    lay_out_run(second, extra);
    const RunOutcome a = run_in(first);
    const RunOutcome b = run_in(second);
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(a.out, b.out) << mode;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole binary files; the mode and
    // file name are enough to find it.
    for (const std::string& f : kOutputs)
      EXPECT_TRUE(testing::read_file(first / f) == testing::read_file(second / f)) << mode << ": " << f;
    EXPECT_EQ(read_seed(first / "step1.h5"), 424242u);
    EXPECT_EQ(read_seed(first / "step2.h5"), 424242u);
  }
}

TEST(UncertaintyRun, WithoutASeedOneIsDrawnAndRecordedAndDiagnosticsAreWritten) {
  testing::TempDir dir;
  lay_out_run(dir, "");
  const RunOutcome run = run_in(dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto seed1 = read_seed(dir / "step1.h5");
  // This check must come first: two files without a seed would give two empty optionals, which
  // compare equal below.
  ASSERT_TRUE(seed1.has_value());
  EXPECT_EQ(seed1, read_seed(dir / "step2.h5"));
  // Refine mode keeps every stage-2 sample.
  EXPECT_EQ(CsvTable::read(dir / "MCMC_result.csv").rows().size(), 40u * 8u);
  // One row per stage and free parameter (q, incl, band1_l3, band3_l3).
  const CsvTable convergence = CsvTable::read(dir / "convergence.csv");
  // Two stages times four parameters give 8 rows, with stage 2 starting at row 4. The assertion
  // also guards the fixed row indices used below.
  ASSERT_EQ(convergence.rows().size(), 8u);
  EXPECT_EQ(convergence.header().front(), "stage");
  EXPECT_EQ(convergence.rows()[0].fields[1], "q");
  EXPECT_EQ(convergence.rows()[0].fields[2], "500");  // stage 1's burn-in
  EXPECT_EQ(convergence.rows()[4].fields[0], "2");
  // Stage 2 has no burn-in here, which agrees with all 40 steps of 8 walkers, 320 rows, reaching
  // MCMC_result.csv.
  EXPECT_EQ(convergence.rows()[4].fields[2], "0");
  // Short chains: each stage warns once, on the error stream only.
  EXPECT_THAT(run.err, HasSubstr("warning: sampling stage 1 ran "));
  EXPECT_THAT(run.err, HasSubstr("warning: sampling stage 2 ran "));
  EXPECT_THAT(run.out, Not(HasSubstr("warning")));
  // The model-error warning belongs to full mode; this run also lacks "model_sigma" but must stay
  // silent about it.
  EXPECT_THAT(run.err, Not(HasSubstr("surrogates' own error")));
  EXPECT_TRUE(fs::exists(dir / "chains.png"));
}

TEST(UncertaintyRun, FullModeDiscardsAQuarterOfStage2AndWarnsOfAMissingModelError) {
  testing::TempDir dir;
  lay_out_run(dir, R"(, "seed": 5, "posterior": "full")");
  const RunOutcome run = run_in(dir);
  ASSERT_EQ(run.status, 0) << run.err;
  // A quarter of 40 steps is 10, so 30 steps of 8 walkers leave 240 rows.
  EXPECT_EQ(CsvTable::read(dir / "MCMC_result.csv").rows().size(), 30u * 8u);
  // The discard affects only what is reported: the stored chain keeps all 40 steps.
  EXPECT_EQ(read_chain(dir / "step2.h5").steps, 40u);
  const CsvTable convergence = CsvTable::read(dir / "convergence.csv");
  // For stage 2, field 2 holds the 10 discarded steps and field 3 the 30 kept.
  EXPECT_EQ(convergence.rows()[4].fields[2], "10");
  EXPECT_EQ(convergence.rows()[4].fields[3], "30");
  // The fixture models state no error and "model_sigma" is absent: one line says so.
  const std::string line = "warning: the surrogates' own error counts as 0 in band(s) band1, band3";
  EXPECT_THAT(run.err, HasSubstr(line));
  // The first and last occurrence coincide only if the line appears once. Both searches would also
  // agree if it were absent, so the check above is needed as well.
  EXPECT_EQ(run.err.find(line), run.err.rfind(line));
}

TEST(UncertaintyRun, BadSettingsAreNamedBeforeAnythingIsSampled) {
  struct Case {
    const char* extra;
    const char* message;
  };
  // The cases cover wrong types, negative numbers, unknown words and settings that conflict. For a
  // band that bandpass.txt does not list, the message must name the band, here band2, so that the
  // user can find the entry.
  const std::vector<Case> cases = {
      {R"(, "seed": 1.5)", "\"seed\""},
      {R"(, "seed": -3)", "\"seed\""},
      {R"(, "seed": "7")", "\"seed\""},
      {R"(, "posterior": "wide")", "\"posterior\""},
      {R"(, "model_error": "yes")", "\"model_error\""},
      {R"(, "posterior": "full", "moves": "Mixed")", "\"moves\""},
      {R"(, "model_sigma": -0.001)", "\"model_sigma\""},
      {R"(, "model_sigma": "0.001")", "\"model_sigma\""},
      {R"(, "model_sigma": {"band1": 0.001, "band2": 0.001})", "band2"},
      {R"(, "model_sigma": {"band1": null})", "\"model_sigma\""},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case keeps files of an earlier case from affecting the check for
    // step1.h5.
    testing::TempDir dir;
    lay_out_run(dir, c.extra);
    const RunOutcome run = run_in(dir);
    EXPECT_NE(run.status, 0) << c.extra;
    EXPECT_THAT(run.err, HasSubstr("data.json")) << c.extra;
    EXPECT_THAT(run.err, HasSubstr(c.message)) << c.extra;
    // Stage 1 stores its chain in step1.h5, so its absence shows that the settings were refused
    // before sampling.
    EXPECT_FALSE(fs::exists(dir / "step1.h5")) << c.extra;
  }
}

}  // namespace
}  // namespace cbfit
