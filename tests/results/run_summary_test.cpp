// The run summary: per-band goodness of fit, the column statistics and the JSON document.
#include "results/run_summary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "results/residuals.h"

namespace cbfit {
namespace {

// Checks the per-band fit figures, column quantiles, JSON document and row thinning of a run
// against values worked out by hand. The band test passes the residuals in directly, so its
// expected figures follow from them, the errors built here and the number of free parameters. The
// document test fills a summary by hand instead of running a fit, and compares the key order and
// the exact text of nested objects. The tests share no state.
LightCurve curve(std::vector<double> err) {
  LightCurve lc;
  for (std::size_t i = 0; i < err.size(); ++i) {
    lc.phase.push_back(static_cast<double>(i) / static_cast<double>(err.size()));
    lc.flux.push_back(1.0);
  }
  // Moved only after the loop, which still reads the size of err.
  lc.err = std::move(err);
  return lc;
}

TEST(RunSummary, BandFitCountsChiSquareRmsAndSharesTheFreeSharedParameters) {
  // Two bands; q and incl free (shared by both: one degree of freedom each), both l3 free.
  ParameterLayout layout;
  // An empty optional marks a free parameter and a number a fixed one, so two of the nine shared
  // values are free here.
  layout.shared = {std::nullopt, 6100.0, std::nullopt, 0.98, 0.3, 90.0, 45.0, 12.0, 0.92};
  layout.l3 = {std::nullopt, std::nullopt};
  const std::vector<LightCurve> curves{curve({0.5, 0.5, 1.0, 1.0}), curve({1.0, 1.0})};
  const std::vector<std::vector<double>> residuals{{1.0, -1.0, 2.0, 0.0}, {3.0, -4.0}};
  const std::vector<std::string> bands{"a", "b"};
  const std::vector<BandFit> fits = band_fits(curves, residuals, bands, layout);
  ASSERT_EQ(fits.size(), 2u);
  EXPECT_EQ(fits[0].band, "a");
  EXPECT_EQ(fits[0].n_points, 4u);
  // Each term is (residual / error) squared: (1 / 0.5)² = 4 twice, (2 / 1)² = 4, then 0.
  EXPECT_DOUBLE_EQ(fits[0].chi2, 4.0 + 4.0 + 4.0 + 0.0);
  EXPECT_DOUBLE_EQ(fits[0].reduced_chi2, 12.0 / (4.0 - 1.0 - 1.0));  // its l3 and half of q, incl
  // The rms ignores the errors: the plain squares 1 + 1 + 4 + 0 over 4 points.
  EXPECT_DOUBLE_EQ(fits[0].rms, std::sqrt(6.0 / 4.0));
  EXPECT_DOUBLE_EQ(fits[1].chi2, 25.0);
  EXPECT_TRUE(std::isnan(fits[1].reduced_chi2));  // 2 points - 1 shared share - its l3: no dof left
  layout.l3[1] = 0.05;
  // Fixing l3 leaves 2 - 1 = 1 degree of freedom, so the reduced value equals chi2 itself.
  EXPECT_DOUBLE_EQ(band_fits(curves, residuals, bands, layout)[1].reduced_chi2, 25.0);  // a fixed l3 costs none
  EXPECT_FALSE(fits[0].error_scale.has_value());

  // The first band has four points but one residual, and such a mismatch must throw.
  const std::vector<std::vector<double>> short_residuals{{1.0}, {3.0, -4.0}};
  EXPECT_THROW((void)band_fits(curves, short_residuals, bands, layout), std::invalid_argument);
}

TEST(RunSummary, QuantilesLeaveOutNaNAndFollowTheProgramsPercentiles) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto q = column_quantiles(std::vector<double>{5, nan, 1, 4, 2, 3});
  EXPECT_EQ(q.median, 3.0);
  // Without the NaN, five sorted values remain. The 16% position is 0.16 * (5 - 1) = 0.64,
  // interpolated between 1 and 2 to give 1.64.
  EXPECT_DOUBLE_EQ(q.q16, 1.0 + 0.16 * 4);
  EXPECT_DOUBLE_EQ(q.q84, 1.0 + 0.84 * 4);
  EXPECT_DOUBLE_EQ(q.q2_5, 1.0 + 0.025 * 4);
  EXPECT_DOUBLE_EQ(q.q97_5, 1.0 + 0.975 * 4);
  // A column with nothing but NaN has no values left to rank, so its median is NaN.
  EXPECT_TRUE(std::isnan(column_quantiles(std::vector<double>{nan}).median));
  EXPECT_EQ(parameter_unit("t1"), "K");
  EXPECT_EQ(parameter_unit("incl"), "deg");
  EXPECT_EQ(parameter_unit("phase_offset"), "cycles");
  EXPECT_EQ(parameter_unit("SDSS_g_l1"), "");
}

TEST(RunSummary, DocumentHasTheSchemaKeysInOrderWithNullsWhereNothingWasComputed) {
  RunSummary s;
  s.cbfit_version = "9.9.9";
  s.models = {{"folder", "/m"}, {"bands", nlohmann::ordered_json::object()}, {"radius", "model_r1_r2.onnx"}};
  s.settings = {{"phase_shift", false}};
  s.bands = {"a"};
  // The largest 64-bit unsigned value, which a double cannot hold exactly, so a detour through
  // floating point would show.
  s.seed = 18446744073709551615u;
  s.seed_drawn = true;
  // The quantiles are given as median, 16%, 84%, 2.5% and 97.5%, all different so that swapped
  // fields would show.
  ParameterSummary free_one{"q", "", true, 0.3, ParameterSummary::Quantiles{0.3, 0.2, 0.4, 0.1, 0.5}, 12.5, {}, {}, {}};
  ParameterSummary fixed_one{"t1", "K", false, 6100.0, std::nullopt, {}, {}, {}, {}};
  s.parameters = {free_one, fixed_one};
  // The NaN reduced chi-square must come out as null, since JSON has no NaN.
  s.band_fit = {BandFit{"a", 40, 41.5, std::nan(""), 0.01, std::nullopt, std::nullopt}};
  s.r2 = 0.99;
  s.warnings = {{"settings", "warning: x"}};
  const nlohmann::ordered_json j = summary_json(s);

  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "format_version", "cbfit_version", "status", "models", "settings",
                                            "bands", "seed", "seed_drawn", "ephemeris", "convention", "parameters",
                                            "derived", "band_fit", "r2", "warnings"}));
  EXPECT_EQ(j["format"], "cbfit-summary");
  EXPECT_EQ(j["format_version"], 1);
  EXPECT_EQ(j["status"], "ok");
  EXPECT_EQ(j["seed"].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE(j["ephemeris"].is_null());
  EXPECT_TRUE(j["convention"].is_null());
  // Comparing the dumped text also pins the key order and number format, which a comparison of
  // parsed values could miss.
  EXPECT_EQ(j["parameters"][0].dump(),
            R"({"name":"q","unit":"","free":true,"value":0.3,"median":0.3,"q16":0.2,"q84":0.4,"q2_5":0.1,)"
            R"("q97_5":0.5,"tau":12.5,"rhat":null,"ess_bulk":null,"ess_tail":null})");
  EXPECT_EQ(j["parameters"][1].dump(),
            R"({"name":"t1","unit":"K","free":false,"value":6100.0,"median":null,"q16":null,"q84":null,"q2_5":null,)"
            R"("q97_5":null,"tau":null,"rhat":null,"ess_bulk":null,"ess_tail":null})");
  EXPECT_EQ(j["band_fit"][0].dump(),
            R"({"band":"a","n_points":40,"chi2":41.5,"reduced_chi2":null,"rms":0.01,"error_scale":null})");
  EXPECT_EQ(j["warnings"][0].dump(), R"({"source":"settings","message":"warning: x"})");
  EXPECT_TRUE(j["derived"].is_array());
}

TEST(RunSummary, SpreadDrawsAreEvenlySpacedRowsWithoutRandomness) {
  EXPECT_EQ(spread_rows(5, 100), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  // Row i is i * 10 / 4 rounded down: 0, 2.5, 5 and 7.5 give 0, 2, 5 and 7.
  EXPECT_EQ(spread_rows(10, 4), (std::vector<std::size_t>{0, 2, 5, 7}));
  // The step is 20000 / 100 = 200, so the last draw is row 99 * 200 = 19800, not the final row.
  EXPECT_EQ(spread_rows(20000, 100).back(), 19800u);
  EXPECT_TRUE(spread_rows(0, 100).empty());
}

}  // namespace
}  // namespace cbfit
