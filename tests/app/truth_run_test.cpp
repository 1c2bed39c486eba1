// Whole runs with complete "truths": the truth's place among the stage-2 samples in summary.json,
// and the fitted model-error scales, on the affine fixture models beside this test executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/whole_run.h"
#include "inputs/csv_table.h"
#include "sampler/chain_store.h"
#include "support/temp_dir.h"

namespace cbfit {
namespace {

using testing::light_curve_table;
using testing::run_in;
using testing::RunOutcome;

// q, incl and both l3 free, full mode with a model error; `extra` adds keys to the settings.
void lay_out_run(const testing::TempDir& dir, const std::string& extra, int walkers = 8) {
  const std::string w = std::to_string(walkers);
  dir.write("data.json", R"({"phase_shift": false, "l3": [0, 0.5], "q": [0.1, 1.0], "incl": [40, 90],
      "seed": 31, "posterior": "full", "model_sigma": 0.002, "MCMC1_nwalkers": )" +
                             w + R"(, "MCMC1_run_times": 540, "MCMC2_nwalkers": )" + w + R"(, "MCMC2_run_times": 40)" +
                             extra + "}");
  dir.write("Input_Data/band1.csv", light_curve_table(0.97));
  dir.write("Input_Data/band3.csv", light_curve_table(0.96));
  dir.write("bandpass.txt", "band1\nband3\n");
  dir.write("Par_input.csv", "q,t1,incl,t2_t1,f,colat,long,radius,relteff,l3\n-1,6100,-1,0.98,0.3,90,45,12,0.92,-1\n");
}

nlohmann::json summary_of(const testing::TempDir& dir) {
  return nlohmann::json::parse(testing::read_file(dir / "summary.json"));
}

// The truth set to the best stored sample of an earlier run with the same seed: its
// log-probability is that sample's, no kept sample lies above it, and the chains are the same.
TEST(TruthRun, ATruthAtTheBestSampleHasItsLogProbabilityAndTheTopRank) {
  testing::TempDir first;
  lay_out_run(first, R"(, "truths": {"q": 0.5})");  // incomplete: no "truth" entry
  const RunOutcome a = run_in(first);
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_FALSE(summary_of(first).contains("truth"));

  const Chain chain = read_chain(first / "step2.h5");
  const LogProbs lp = read_log_prob(first / "step2.h5");
  const std::size_t burn_in = 10, kept = (chain.steps - burn_in) * chain.walkers;  // full mode: a quarter
  const auto kept_lp = std::span<const double>(lp.data).subspan(burn_in * chain.walkers);
  const auto best = static_cast<std::size_t>(std::max_element(kept_lp.begin(), kept_lp.end()) - kept_lp.begin());
  const double* at = &chain.data[(burn_in * chain.walkers + best) * chain.dim];
  const std::vector<std::string> names{"q", "incl", "band1_l3", "band3_l3"};
  nlohmann::json truths;
  for (std::size_t k = 0; k < names.size(); ++k) truths[names[k]] = at[k];

  testing::TempDir second;
  lay_out_run(second, ", \"truths\": " + truths.dump(17));
  const RunOutcome b = run_in(second);
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(testing::read_file(first / "MCMC_result.csv"), testing::read_file(second / "MCMC_result.csv"));
  const nlohmann::json truth = summary_of(second).at("truth");
  const double ties = static_cast<double>(std::count(kept_lp.begin(), kept_lp.end(), kept_lp[best]));
  EXPECT_NEAR(truth.at("log_probability").get<double>(), kept_lp[best], 1e-6 * std::abs(kept_lp[best]));
  EXPECT_NEAR(truth.at("above_best").get<double>(), 0.0, 1e-6 * std::abs(kept_lp[best]));
  EXPECT_NEAR(truth.at("rank").get<double>(), (static_cast<double>(kept) - ties) / static_cast<double>(kept), 1e-12);
  EXPECT_EQ(truth.at("scales"), "given");

  // A truth outside the ranges: no log-probability, and every sample lies above it.
  testing::TempDir third;
  truths["q"] = 2.0;
  lay_out_run(third, ", \"truths\": " + truths.dump());
  ASSERT_EQ(run_in(third).status, 0);
  const nlohmann::json outside = summary_of(third).at("truth");
  EXPECT_TRUE(outside.at("log_probability").is_null());
  EXPECT_EQ(outside.at("rank"), 0.0);
}

// "model_error_scale": "fitted" adds one scale per band to the fit, reported like the error
// scales; truths without them are compared at each sample's own scales.
TEST(TruthRun, FittedModelErrorScalesAreSampledReportedAndPairedWithTheTruth) {
  testing::TempDir dir;
  lay_out_run(dir,
              R"(, "model_error_scale": "fitted", "truths": {"q": 0.5, "incl": 70, "band1_l3": 0.1, "band3_l3": 0.1})",
              16);
  const RunOutcome run = run_in(dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const CsvTable samples = CsvTable::read(dir / "MCMC_result.csv");
  const auto& header = samples.header();
  EXPECT_EQ(std::vector<std::string>(header.end() - 2, header.end()),
            (std::vector<std::string>{"band1_model_error_scale", "band3_model_error_scale"}));
  const nlohmann::json summary = summary_of(dir);
  for (const auto& band : summary.at("band_fit")) {
    const double t = band.at("model_error_scale").get<double>();
    EXPECT_GT(t, 0.0);
    EXPECT_TRUE(band.at("error_scale").is_null());
  }
  const nlohmann::json& truth = summary.at("truth");
  EXPECT_EQ(truth.at("scales"), "paired");
  EXPECT_TRUE(truth.at("log_probability").is_number());
  EXPECT_GE(truth.at("rank").get<double>(), 0.0);
  EXPECT_LE(truth.at("rank").get<double>(), 1.0);

  // "shared": one scale for both bands, one column.
  testing::TempDir shared;
  lay_out_run(shared, R"(, "model_error_scale": "shared")", 12);
  const RunOutcome one = run_in(shared);
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(CsvTable::read(shared / "MCMC_result.csv").header().back(), "model_error_scale");
  const nlohmann::json fits = summary_of(shared).at("band_fit");
  EXPECT_EQ(fits.at(0).at("model_error_scale"), fits.at(1).at("model_error_scale"));

  // Fewer walkers than twice the free parameters, the two scales included, are refused.
  testing::TempDir small;
  lay_out_run(small, R"(, "model_error_scale": "fitted")", 10);
  const RunOutcome refused = run_in(small);
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.err, ::testing::HasSubstr("twice the number of free parameters (12)"));
}

}  // namespace
}  // namespace cbfit

namespace cbfit {
namespace {

// "joint_model_error" names a factor shared by the bands: a run takes it; the settings that would
// need the bands' terms apart (Gibbs third-light steps; marginal third lights are integrated out
// jointly), and a file without a fitted band, are refused before sampling.
TEST(JointModelErrorRun, AJointFactorIsTakenAndItsConflictsAreNamed) {
  nlohmann::json factor{{"phases", 100}, {"rank", 2}};
  std::vector<double> values(200);
  for (std::size_t i = 0; i < 100; ++i) {
    values[2 * i] = 0.003 * std::cos(0.0628 * static_cast<double>(i));
    values[2 * i + 1] = 0.002;
  }
  factor["bands"]["band1"] = values;
  factor["bands"]["band3"] = values;
  testing::TempDir dir;
  lay_out_run(dir, R"(, "joint_model_error": "joint.json")");
  dir.write("joint.json", factor.dump());
  const RunOutcome run = run_in(dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, ::testing::Not(::testing::HasSubstr("unknown key")));

  struct Case {
    const char* extra;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {R"(, "joint_model_error": "joint.json", "error_scale": [0.5, 5])",
            "cannot be combined with \"error_scale\""},
           {R"(, "joint_model_error": "joint.json", "model_error_scale": "fitted")", "a fitted \"model_error_scale\""},
           {R"(, "joint_model_error": "joint.json", "third_light_steps": "gibbs")", "\"third_light_steps\": \"gibbs\""},
           {R"(, "joint_model_error": 3)", "must name a file or be true"},
           {R"(, "joint_model_error": false)", "must name a file or be true"},
           {R"(, "joint_model_error": "other.json")", "other.json"},
           {R"(, "model_error_scale": "fitted", "third_light_steps": "marginal")",
            "\"marginal\" cannot be combined with a fitted \"model_error_scale\""},
       }) {
    testing::TempDir bad;
    lay_out_run(bad, c.extra, 16);
    bad.write("joint.json", factor.dump());
    const RunOutcome refused = run_in(bad);
    EXPECT_NE(refused.status, 0) << c.extra;
    EXPECT_THAT(refused.err, ::testing::HasSubstr(c.message)) << c.extra;
    EXPECT_FALSE(std::filesystem::exists(bad / "step1.h5")) << c.extra;
  }
  nlohmann::json one_band = factor;
  one_band["bands"].erase("band3");
  testing::TempDir missing;
  lay_out_run(missing, R"(, "joint_model_error": "joint.json")");
  missing.write("joint.json", one_band.dump());
  EXPECT_THAT(run_in(missing).err, ::testing::HasSubstr("states no band \"band3\""));
}

}  // namespace
}  // namespace cbfit
