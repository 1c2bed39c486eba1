// Whole runs with the settings for real stars ("both_conventions", "phase_offset", "error_scale",
// "priors") on the affine fixture models beside this test executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/convention_report.h"
#include "app/whole_run.h"
#include "fixtures/fixture_models.h"
#include "inputs/csv_table.h"
#include "likelihood/spline.h"
#include "parameters/model_row.h"
#include "support/temp_dir.h"
#include "util/number_text.h"

namespace cbfit {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::run_in;
using testing::RunOutcome;

// The affine model's curve of band b at q 0.4, incl 75 (t1 6100, the rest as in Par_input.csv),
// no third light, at 200 phases; its two minima differ. With `half_cycle` the table's phase p
// holds the curve at p + 0.5, as when the other star's eclipse was put at phase 0.
std::string band_table(int b, bool half_cycle) {
  const SharedValues shared{0.4, 6100, 75, 0.98, 0.3, 90, 45, 12, 0.92};
  const auto curve = fixtures::affine_lc(b, model_row(shared, 0.0));
  std::vector<double> phases, at;
  for (int i = 0; i < 200; ++i) {
    const double p = (i + 0.5) / 200.0;
    phases.push_back(p);
    at.push_back(half_cycle ? p + 0.5 - std::floor(p + 0.5) : p);
  }
  const std::vector<double> flux = resample_model_curve(std::vector<double>(curve.begin(), curve.end()), at);
  std::string text = "Phase,Flux,err\n";
  for (std::size_t i = 0; i < phases.size(); ++i)
    text += number_text(phases[i]) + "," + number_text(flux[i]) + ",0.001\n";
  return text;
}

void lay_out_run(const testing::TempDir& dir, bool half_cycle) {
  dir.write("data.json", R"({"phase_shift": false, "both_conventions": true, "phase_offset": [-0.01, 0.01],
      "error_scale": [0.5, 5], "priors": {"t1": [6100, 100]}, "seed": 5,
      "l3": [0, 0.5], "q": [0.1, 1.0], "incl": [40, 90], "t1": [5000, 7000],
      "MCMC1_nwalkers": 16, "MCMC1_run_times": 700, "MCMC2_nwalkers": 16, "MCMC2_run_times": 100})");
  dir.write("Input_Data/band1.csv", band_table(1, half_cycle));
  dir.write("Input_Data/band3.csv", band_table(3, half_cycle));
  dir.write("bandpass.txt", "band1\nband3\n");
  // t1 fixed here: its prior frees it. Third lights fixed at 0.
  dir.write("Par_input.csv", "q,t1,incl,t2_t1,f,colat,long,radius,relteff,l3\n-1,6100,-1,0.98,0.3,90,45,12,0.92,0\n");
}

TEST(RealStarRun, BothConventionsAreFittedAndTheOneTheDataPreferGivesTheOutputs) {
  for (const bool half_cycle : {false, true}) {
    testing::TempDir dir;
    lay_out_run(dir, half_cycle);
    const RunOutcome run = run_in(dir);
    ASSERT_EQ(run.status, 0) << run.err;
    // The tables as given need no shift; the half-cycle tables need "phase_shift": true.
    const bool winner = half_cycle;
    const nlohmann::json convention = nlohmann::json::parse(testing::read_file(dir / "convention.json"));
    EXPECT_EQ(convention.at("phase_shift"), winner) << half_cycle;
    EXPECT_GT(convention.at("probability").get<double>(), 0.99);
    ASSERT_EQ(convention.at("solutions").size(), 2u);
    EXPECT_EQ(convention.at("solutions")[0].at("phase_shift"), false);  // the given convention first
    EXPECT_EQ(convention.at("solutions")[1].at("phase_shift"), true);
    EXPECT_THAT(run.err, HasSubstr(std::string("convention: \"phase_shift\": ") + (winner ? "true" : "false")));
    EXPECT_THAT(run.err, Not(HasSubstr("both phase conventions fit")));
    EXPECT_TRUE(std::filesystem::exists(dir / "step1_opposite.h5"));
    EXPECT_TRUE(std::filesystem::exists(dir / "step2_opposite.h5"));

    // The outputs are those of the winning fit: a good fit, q near the truth, the offset near 0,
    // and the new columns beside the derived quantities.
    const CsvTable summary = CsvTable::read(dir / "Par_output.csv", kNoSizeLimit);
    const auto& names = summary.header();
    const auto value = [&](const std::string& name) {
      const auto at = std::find(names.begin(), names.end(), name);
      EXPECT_NE(at, names.end()) << name;
      return std::stod(summary.rows()[0].fields.at(static_cast<std::size_t>(at - names.begin())));
    };
    EXPECT_NEAR(value("q"), 0.4, 0.1) << half_cycle;
    EXPECT_NEAR(value("phase_offset"), 0.0, 0.003) << half_cycle;
    EXPECT_GT(value("r^2"), 0.99) << half_cycle;
    EXPECT_GT(value("band1_error_scale"), 0.5);
    EXPECT_GT(value("band3_error_scale"), 0.5);
    EXPECT_NE(value("t1"), 6100.0);  // free under its prior
  }
}

TEST(RealStarRun, BadKeysOfRealStarsAreNamedBeforeAnythingIsRead) {
  testing::TempDir dir;
  lay_out_run(dir, false);
  dir.write("data.json", R"({"phase_shift": false, "priors": {"t1": [6100, 0]}, "t1": [5000, 7000]})");
  const RunOutcome run = run_in(dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "cbfit: error: data.json: key \"priors\" names \"t1\", whose sd must be a positive number, not 0\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "step1.h5"));
}

TEST(ConventionReport, ANearTieWarnsNamingBothSolutionsQ) {
  struct Case {
    double p_given;
    std::string lines;
  };
  const Case cases[] = {
      {0.002,
       "convention: \"phase_shift\": true (q 0.281) has probability 0.998; \"phase_shift\": false (q 0.994) has "
       "0.002\n"},
      {0.7,
       "convention: \"phase_shift\": false (q 0.994) has probability 0.700; \"phase_shift\": true (q 0.281) has 0.300\n"
       "warning: both phase conventions fit the data: \"phase_shift\": false gives q 0.994, \"phase_shift\": true "
       "gives q 0.281; the outputs follow the first\n"},
  };
  for (const Case& c : cases) {
    ConventionChoice choice;
    choice.solutions = {{false, c.p_given, 0.994, 5002.0, 5010.0}, {true, 1.0 - c.p_given, 0.281, 5161.0, 5170.0}};
    choice.winner = c.p_given >= 0.5 ? 0 : 1;
    EXPECT_EQ(convention_lines(choice), c.lines);
    const nlohmann::json file = nlohmann::json::parse(convention_json(choice));
    EXPECT_EQ(file.at("phase_shift"), c.p_given < 0.5);
    EXPECT_DOUBLE_EQ(file.at("probability").get<double>(), std::max(c.p_given, 1.0 - c.p_given));
    EXPECT_EQ(file.at("solutions")[1].at("q_median"), 0.281);
    EXPECT_EQ(file.at("solutions")[1].at("log_evidence"), 5161.0);
  }
}

}  // namespace
}  // namespace cbfit
