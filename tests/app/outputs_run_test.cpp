// The command line, and the run's own descriptions of itself: summary.json, the described chain
// stores, the warning lines, lc_residuals.png and the optional figure settings, on whole runs over
// the affine fixture models beside this test executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "app/entry.h"
#include "app/whole_run.h"
#include "sampler/chain_store.h"
#include "support/temp_dir.h"

namespace cbfit {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each case runs in its own empty folder and is checked on four counts: the status, both streams
// and the untouched folder. An unknown argument gives status 2 and writes to the error stream
// only, and a valid option in front does not excuse it: "--help extra" still fails, naming
// "extra".
TEST(CommandLine, HelpAndVersionPrintAndTouchNothingOtherArgumentsAreErrors) {
  const struct {
    std::vector<std::string_view> arguments;
    int status;
    const char* out_start;  // "" for none
    const char* err_part;   // "" for none
  } cases[] = {
      {{"--help"}, 0, "usage: cbfit [--help | --version]\n", ""},
      {{"-h"}, 0, "usage: cbfit [--help | --version]\n", ""},
      {{"--version"}, 0, "cbfit ", ""},
      {{"--frobnicate"}, 2, "", "cbfit: error: unknown argument \"--frobnicate\"\nusage: cbfit"},
      {{"data.json"}, 2, "", "cbfit: error: unknown argument \"data.json\"\n"},
      {{"--help", "extra"}, 2, "", "cbfit: error: unknown argument \"extra\"\n"},
  };
  for (const auto& c : cases) {
    const testing::TempDir dir;  // no inputs at all: a run here would fail and log its start
    // run_command is given no folder, so the temporary one has to be the working directory for the
    // emptiness check below to mean anything.
    const testing::WorkingDirectory cwd(dir.path());
    std::ostringstream out, err;
    EXPECT_EQ(run_command(c.arguments, out, err), c.status) << c.arguments[0];
    // An empty expectation means the stream must stay silent. It needs its own branch because
    // StartsWith("") and HasSubstr("") match any text and would let stray output pass.
    if (*c.out_start)
      EXPECT_THAT(out.str(), StartsWith(c.out_start));
    else
      EXPECT_EQ(out.str(), "");
    if (*c.err_part)
      EXPECT_THAT(err.str(), HasSubstr(c.err_part));
    else
      EXPECT_EQ(err.str(), "");
    EXPECT_TRUE(fs::is_empty(dir.path())) << c.arguments[0] << ": the folder was touched";
  }
  // The table checks only the prefix "cbfit "; this checks the whole line against cbfit_version().
  std::ostringstream out, err;
  const std::vector<std::string_view> version{"--version"};
  (void)run_command(version, out, err);
  EXPECT_EQ(out.str(), "cbfit " + std::string(cbfit_version()) + "\n");
}

// q, incl and band1's l3 free, band3's l3 fixed; `extra` adds settings keys.
void lay_out_run(const testing::TempDir& dir, const std::string& extra) {
  // The text of `extra` goes in just before the closing brace, so it must be empty or begin with a
  // comma. Stage 1 runs 510 steps because its burn-in is 500, which leaves 10 steps after it.
  dir.write("data.json", R"({"phase_shift": false, "l3": [0, 0.5], "q": [0.1, 1.0], "incl": [40, 90],
      "MCMC1_nwalkers": 6, "MCMC1_run_times": 510, "MCMC2_nwalkers": 6, "MCMC2_run_times": 12)" +
                             extra + "}");
  dir.write("Input_Data/band1.csv", testing::light_curve_table(0.97));
  dir.write("Input_Data/band3.csv", testing::light_curve_table(0.96));
  dir.write("bandpass.txt", "band1\nband3\n");
  // A value of -1 marks a parameter as free. The shared l3 column is -1 and so frees band1's third
  // light, while the band3_l3 column overrides it for band3 with a fixed 0.05.
  dir.write("Par_input.csv",
            "q,t1,incl,t2_t1,f,colat,long,radius,relteff,l3,band3_l3\n"
            "-1,6100,-1,0.98,0.3,90,45,12,0.92,-1,0.05\n");
}

// One run with two deliberate mistakes in its settings must still succeed. Its error stream,
// summary.json and chain stores are then checked against the inputs and against each other.
TEST(RunOutputs, SummaryDescribesTheWholeRunAndWarningsArePrintedOnceAndRecorded) {
  testing::TempDir dir;
  // "MCMC2_nwalker" lacks its final s and "qq" is no parameter; each must give a warning without
  // stopping the run.
  lay_out_run(dir, R"(, "seed": 31, "MCMC2_nwalker": 8, "truths": {"q": 0.4, "t1": 6100, "qq": 1})");
  dir.write("ephemeris.json", R"({"period": 0.3215472, "t0": 58921.714152, "time_system": "HJD", "method": "given",
                                  "period_error": null, "t0_error": null, "bands": ["band1", "band3"]})");
  dir.write("convention.json", R"({"phase_shift": true})");  // left by an earlier run: not this run's
  const testing::RunOutcome run = testing::run_in(dir);
  ASSERT_EQ(run.status, 0) << run.err;

  // Kept without the line end because the same text is matched twice: with "\n" in the error
  // stream, and without it as a message in the summary.
  const std::string unknown =
      "warning: data.json: unknown key \"MCMC2_nwalker\" is ignored (the nearest known key is \"MCMC2_nwalkers\")";
  const std::string not_a_parameter =
      "warning: data.json: key \"truths\" names \"qq\", which is not a parameter of this run; it is not marked";
  EXPECT_THAT(run.err, HasSubstr(unknown + "\n"));
  EXPECT_THAT(run.err, HasSubstr(not_a_parameter + "\n"));
  EXPECT_THAT(run.err, Not(HasSubstr("cbfit: seed")));         // given, not drawn
  EXPECT_THAT(run.out, Not(HasSubstr("warning: data.json")));  // the console lines stay as they are

  const auto s = nlohmann::json::parse(testing::read_file(dir / "summary.json"));
  EXPECT_EQ(s["format"], "cbfit-summary");
  EXPECT_EQ(s["format_version"], 1);
  EXPECT_EQ(s["status"], "ok");
  EXPECT_EQ(s["cbfit_version"], std::string(cbfit_version()));
  EXPECT_EQ(s["bands"], nlohmann::json({"band1", "band3"}));
  EXPECT_EQ(s["seed"], 31);
  EXPECT_EQ(s["seed_drawn"], false);
  EXPECT_EQ(s["ephemeris"]["period"], 0.3215472);
  EXPECT_EQ(s["ephemeris"]["time_system"], "HJD");
  // The stale convention.json says true, yet this run did not ask for both conventions, so the
  // summary must hold null rather than pick the file up.
  EXPECT_TRUE(s["convention"].is_null());
  // Still the 6 from data.json: the 8 under the misspelled key must not reach the setting.
  EXPECT_EQ(s["settings"]["MCMC2_nwalkers"], 6);
  // Neither "posterior" nor "default_sigma" is in data.json, so these two lines check that
  // defaults in force are recorded too.
  EXPECT_EQ(s["settings"]["posterior"], "refine");
  EXPECT_EQ(s["settings"]["default_sigma"], 0.001);
  EXPECT_EQ(s["models"]["bands"]["band1"]["light_curve"], "band1_lc.onnx");
  EXPECT_EQ(s["models"]["radius"], "model_r1_r2.onnx");

  // Parameters in the order of Par_output.csv; fixed ones without quantiles.
  const auto& p = s["parameters"];
  // Nine parameters shared by the bands come first, at indices 0 to 8, then one l3 per band at 9
  // and 10.
  ASSERT_EQ(p.size(), 9u + 2u);
  EXPECT_EQ(p[0]["name"], "q");
  EXPECT_EQ(p[0]["free"], true);
  // A free parameter is reported by its median; a fixed one, such as t1 below, keeps its input
  // value and has a null median.
  EXPECT_EQ(p[0]["value"], p[0]["median"]);
  EXPECT_LE(p[0]["q2_5"].get<double>(), p[0]["q16"].get<double>());
  EXPECT_LE(p[0]["q16"].get<double>(), p[0]["median"].get<double>());
  EXPECT_LE(p[0]["median"].get<double>(), p[0]["q84"].get<double>());
  EXPECT_LE(p[0]["q84"].get<double>(), p[0]["q97_5"].get<double>());
  EXPECT_TRUE(p[0]["tau"].is_number() || p[0]["tau"].is_null());
  EXPECT_TRUE(p[0]["rhat"].is_number() || p[0]["rhat"].is_null());  // null only where it could not be computed
  EXPECT_TRUE(p[0]["ess_bulk"].is_number() || p[0]["ess_bulk"].is_null());
  EXPECT_EQ(p[1]["name"], "t1");
  EXPECT_EQ(p[1]["unit"], "K");
  EXPECT_EQ(p[1]["free"], false);
  EXPECT_EQ(p[1]["value"], 6100.0);
  EXPECT_TRUE(p[1]["median"].is_null());
  EXPECT_EQ(p[2]["unit"], "deg");
  EXPECT_EQ(p[9]["name"], "band1_l3");
  EXPECT_EQ(p[10]["name"], "band3_l3");
  EXPECT_EQ(p[10]["value"], 0.05);
  // Comparing the whole list checks the order and rules out extra entries: two per band, then
  // three for the system.
  std::vector<std::string> derived;
  for (const auto& d : s["derived"]) derived.push_back(d["name"]);
  EXPECT_EQ(derived, (std::vector<std::string>{"band1_l1", "band1_l2", "band3_l1", "band3_l2", "r1", "r2", "pot"}));

  const auto& fit = s["band_fit"];
  ASSERT_EQ(fit.size(), 2u);
  EXPECT_EQ(fit[0]["band"], "band1");
  EXPECT_EQ(fit[0]["n_points"], 40);
  EXPECT_GT(fit[0]["chi2"].get<double>(), 0.0);
  EXPECT_GT(fit[0]["rms"].get<double>(), 0.0);
  // Null because "error_scale" is not among this run's settings.
  EXPECT_TRUE(fit[0]["error_scale"].is_null());
  EXPECT_TRUE(s["r2"].is_number());

  // Every warning printed, as data, with the exact line.
  std::vector<std::string> messages;
  for (const auto& w : s["warnings"]) messages.push_back(w["message"]);
  EXPECT_THAT(messages, ::testing::Contains(unknown));
  EXPECT_THAT(messages, ::testing::Contains(not_a_parameter));
  // The reverse direction: whatever the summary records must also have been printed, word for
  // word.
  for (const std::string& m : messages) EXPECT_THAT(run.err, HasSubstr(m));

  // The stores name their contents.
  const auto step1 = read_chain_description(dir / "step1.h5");
  const auto step2 = read_chain_description(dir / "step2.h5");
  // Both descriptions are dereferenced below, so an absent one has to end the test here.
  ASSERT_TRUE(step1 && step2);
  // Only sampled parameters are named, so the fixed t1 and band3_l3 are absent.
  EXPECT_EQ(step1->parameter_names, (std::vector<std::string>{"q", "incl", "band1_l3"}));
  EXPECT_EQ(step1->bands, (std::vector<std::string>{"band1", "band3"}));
  EXPECT_EQ(step1->burn_in, 500u);
  EXPECT_EQ(step1->stage, "1");
  EXPECT_EQ(step2->burn_in, 0u);
  EXPECT_EQ(step2->stage, "2");
  EXPECT_EQ(step2->mode, "refine");

  EXPECT_GT(fs::file_size(dir / "lc_residuals.png"), 1000u);
  // PDF copies appear only with "vector_figures", which the next test turns on.
  EXPECT_FALSE(fs::exists(dir / "lc.pdf"));
  EXPECT_FALSE(fs::exists(dir / "step2_corner.pdf"));
}

// No "seed" is given, so the expected value cannot be written here: it is read from the summary
// and compared with the store and the printed line.
TEST(RunOutputs, ADrawnSeedIsPrintedAndRecordedAndVectorCopiesAreWrittenOnRequest) {
  testing::TempDir dir;
  lay_out_run(dir, R"(, "vector_figures": true)");
  dir.write("ephemeris.json", "{\"period\": ");  // damaged: the run goes on, the summary leaves it out
  const testing::RunOutcome run = testing::run_in(dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto s = nlohmann::json::parse(testing::read_file(dir / "summary.json"));
  EXPECT_TRUE(s["ephemeris"].is_null());
  EXPECT_THAT(run.err, HasSubstr("warning: ephemeris.json: not valid JSON"));
  // The damaged ephemeris must be the last warning in the list, with "summary" as its source.
  EXPECT_EQ(s["warnings"].back()["source"], "summary");
  const std::uint64_t seed = s["seed"];
  EXPECT_EQ(s["seed_drawn"], true);
  // read_seed returns an optional, so a store without a seed compares unequal and fails here.
  EXPECT_EQ(read_seed(dir / "step1.h5"), seed);
  EXPECT_THAT(run.err, HasSubstr("cbfit: seed " + std::to_string(seed) + " (drawn; \"seed\": " + std::to_string(seed) +
                                 " in data.json repeats this run)\n"));
  // PDF files begin with "%PDF-", so a PNG written under a .pdf name would fail.
  for (const char* pdf : {"lc.pdf", "step2_corner.pdf"}) {
    ASSERT_TRUE(fs::exists(dir / pdf)) << pdf;
    EXPECT_THAT(testing::read_file(dir / pdf), StartsWith("%PDF-")) << pdf;
  }
}

}  // namespace
}  // namespace cbfit
