// cbfit-prepare: a synthetic time series with known period, epoch and maximum comes back; the
// magnitude errors are carried through; outliers are rejected; bad input names what is wrong; the
// starting files stay inside the models' box and are read by cbfit's own readers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <numbers>
#include <random>
#include <sstream>

#include "inputs/light_curve_loader.h"
#include "inputs/settings.h"
#include "inputs/starting_values.h"
#include "prepare/light_curve_prep.h"
#include "prepare/options.h"
#include "prepare/periodic_model.h"
#include "prepare/star_files.h"
#include "prepare/time_series_input.h"
#include "support/error_message.h"
#include "support/temp_dir.h"
#include "util/errors.h"

namespace cbfit::prepare {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using testing::input_error_of;

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kPeriod = 0.3712345;    // days
constexpr double kEpoch = 2459000.1234;  // true time of primary minimum
constexpr double kMaxMagnitude = 14.2;   // true magnitude at maximum light

// A contact-binary-like flux shape: primary minimum (deeper) at phase 0, secondary at 0.5,
// maxima of unequal height (an O'Connell effect), normalised so that its maximum is 1.
double true_shape(double phase) {
  const double raw = 1.0 - 0.20 * (1.0 + std::cos(2.0 * kTwoPi * phase)) / 2.0 - 0.03 * std::cos(kTwoPi * phase) +
                     0.01 * std::sin(kTwoPi * phase);
  return raw;
}
double true_maximum() {
  double best = 0.0;
  for (int i = 0; i < 100000; ++i) best = std::max(best, true_shape(i / 100000.0));
  return best;
}
// The O'Connell term moves the light minimum a little off phase 0: the time of minimum light,
// which is what an epoch of primary minimum means, is kEpoch + this phase times the period.
double true_minimum_phase() {
  double best = 1.0, at = 0.0;
  for (int i = -50000; i < 50000; ++i) {
    const double p = i / 1000000.0;
    if (true_shape(p) < best) {
      best = true_shape(p);
      at = p;
    }
  }
  return at;
}

// A survey-like series: three seasons of nightly visits (gaps between them), magnitudes with
// Gaussian noise of `sigma_mag`.
TimeSeries synthetic_series(std::size_t n, double sigma_mag, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> season(0.0, 60.0);
  std::uniform_int_distribution<int> which(0, 2);
  std::normal_distribution<double> noise(0.0, sigma_mag);
  const double peak = true_maximum();
  TimeSeries s;
  s.source = "synthetic.csv";
  for (std::size_t i = 0; i < n; ++i) {
    const double t = kEpoch - 200.0 + 365.25 * which(rng) + season(rng);
    const double phase = fold_phase(t, kPeriod, kEpoch);
    s.time.push_back(t);
    s.value.push_back(kMaxMagnitude - 2.5 * std::log10(true_shape(phase) / peak) + noise(rng));
    s.err.push_back(sigma_mag);
    s.line.push_back(i + 2);
  }
  return s;
}

TEST(FourierSeries, ShiftAndScaleAreExactAndBicFindsTheTrueOrder) {
  const FourierSeries s({1.0, 0.1, -0.05, -0.2, 0.02, 0.0, 0.01});
  for (double p : {0.0, 0.13, 0.5, 0.77}) {
    EXPECT_NEAR(s.shifted(0.21)(p), s(p + 0.21), 1e-14);
    EXPECT_NEAR(s.scaled(2.5)(p), 2.5 * s(p), 1e-14);
  }
  std::mt19937_64 rng(2);
  std::normal_distribution<double> noise(0.0, 0.001);
  std::vector<double> phase, value, err;
  for (int i = 0; i < 300; ++i) {
    phase.push_back(std::uniform_real_distribution<double>(0.0, 1.0)(rng));
    value.push_back(s(phase.back()) + noise(rng));
    err.push_back(0.001);
  }
  const SeriesFit fit = fit_series_by_bic(phase, value, err, 12);
  EXPECT_EQ(fit.series.order(), 3u);
  EXPECT_NEAR(fit.chi_square / (300.0 - 7.0), 1.0, 0.2);
}

// The series folds back onto the true curve: with a period given 2e-5 too long (0.04 cycles of
// drift over the two-year span) and an epoch 0.03 cycles off, the refined period is within 2e-6
// of the truth (relative), the refined epoch within 0.002 cycles of the true time of minimum light,
// the magnitude at maximum within 0.002 mag, and the normalised model within 0.002 of the true
// shape everywhere, its maximum exactly 1.
TEST(PrepareLightCurve, RecoversKnownPeriodEpochAndMaximumFromGappyMagnitudes) {
  const TimeSeries series = synthetic_series(600, 0.005, 7);
  PrepareSettings settings;
  settings.period = kPeriod * (1.0 + 2e-5);
  settings.epoch = kEpoch + 0.03 * kPeriod + 40 * kPeriod;  // off by 0.03 cycles, another cycle count
  settings.refine_period = 1e-4;
  settings.refine_epoch = true;
  const PreparedCurve out = prepare_light_curve(series, settings);
  EXPECT_NEAR(out.period / kPeriod - 1.0, 0.0, 2e-6) << "refined period " << out.period;

  const double shift_cycles = std::remainder((out.epoch - kEpoch) / kPeriod, 1.0);
  EXPECT_LT(std::abs(shift_cycles - true_minimum_phase()), 0.002) << "refined epoch " << out.epoch;
  ASSERT_TRUE(out.max_magnitude.has_value());
  EXPECT_NEAR(*out.max_magnitude, kMaxMagnitude, 0.002);
  EXPECT_NEAR(out.model(out.model.phase_of_maximum()), 1.0, 1e-12);
  const double peak = true_maximum();
  for (int i = 0; i < 100; ++i) {
    const double p = i / 100.0;
    EXPECT_NEAR(out.model(p), true_shape(p + shift_cycles) / peak, 0.002) << "phase " << p;
  }
  EXPECT_LT(std::abs(std::remainder(out.model.phase_of_minimum(), 1.0)), 1e-6);
  EXPECT_GT(out.largest_phase_gap, 0.0);
  // The table cbfit reads: every kept point, phases in [0, 1), sorted.
  EXPECT_EQ(out.curve.size(), series.time.size() - out.rejected_count);
  EXPECT_TRUE(std::is_sorted(out.curve.phase.begin(), out.curve.phase.end()));
  EXPECT_GE(out.curve.phase.front(), 0.0);
  EXPECT_LT(out.curve.phase.back(), 1.0);
}

// sigma_F = 0.4 ln(10) F sigma_m, point by point, and the normalisation scales flux and error alike.
TEST(PrepareLightCurve, CarriesMagnitudeErrorsToFlux) {
  TimeSeries series = synthetic_series(200, 0.004, 11);
  for (std::size_t i = 0; i < series.err.size(); ++i) series.err[i] = 0.002 + 0.0001 * static_cast<double>(i % 37);
  PrepareSettings settings;
  settings.period = kPeriod;
  settings.epoch = kEpoch;
  settings.clip_sigma = 100.0;  // keep every point, so rows match the input one to one
  const PreparedCurve out = prepare_light_curve(series, settings);
  ASSERT_EQ(out.rejected_count, 0u);
  const double brightest = *std::min_element(series.value.begin(), series.value.end());
  for (std::size_t i = 0; i < series.time.size(); ++i) {
    EXPECT_NEAR(out.err[i] / out.flux[i], 0.4 * std::log(10.0) * series.err[i], 1e-15);
    EXPECT_NEAR(out.flux[i] * out.max_flux, std::pow(10.0, -0.4 * (series.value[i] - brightest)), 1e-12);
  }
  // Fluxes given as fluxes keep their relative errors exactly.
  TimeSeries fluxes = series;
  for (std::size_t i = 0; i < fluxes.value.size(); ++i) {
    fluxes.value[i] = 1000.0 * std::pow(10.0, -0.4 * (series.value[i] - kMaxMagnitude));
    fluxes.err[i] = 0.5 + 0.01 * static_cast<double>(i % 7);
  }
  settings.magnitudes = false;
  const PreparedCurve flux_out = prepare_light_curve(fluxes, settings);
  for (std::size_t i = 0; i < fluxes.time.size(); ++i)
    EXPECT_NEAR(flux_out.err[i] / flux_out.flux[i], fluxes.err[i] / fluxes.value[i], 1e-15);
}

// Ten points pushed 12 sigma off are rejected, and no good point with them.
TEST(PrepareLightCurve, RejectsOutliersAndOnlyThem) {
  TimeSeries series = synthetic_series(400, 0.005, 3);
  std::vector<bool> injected(series.time.size(), false);
  for (std::size_t i = 5; i < series.time.size(); i += 40) {
    series.value[i] += (i % 80 == 5 ? 1.0 : -1.0) * 12.0 * 0.005;
    injected[i] = true;
  }
  PrepareSettings settings;
  settings.period = kPeriod;
  settings.epoch = kEpoch;
  const PreparedCurve out = prepare_light_curve(series, settings);
  EXPECT_EQ(out.rejected_count, 10u);
  EXPECT_EQ(out.rejected, injected);
  EXPECT_NEAR(out.robust_scatter, 1.0, 0.15);  // the errors are to scale
}

// Binned errors come from the scatter: measured against the model with them, 200 bins of about
// 20 points give chi^2 per bin near 1 (about 1.1 expected from the scatter of a 20-point standard
// deviation; the curve's slope inside a bin adds a little to the errors).
TEST(PrepareLightCurve, BinsCarryErrorsFromTheScatter) {
  const TimeSeries series = synthetic_series(4000, 0.01, 5);
  PrepareSettings settings;
  settings.period = kPeriod;
  settings.epoch = kEpoch;
  settings.bins = 200;
  const PreparedCurve out = prepare_light_curve(series, settings);
  ASSERT_EQ(out.curve.size() + out.bins_dropped, 200u);
  EXPECT_EQ(out.bins_dropped, 0u);
  double chi_square = 0.0;
  for (std::size_t b = 0; b < out.curve.size(); ++b) {
    const double z = (out.curve.flux[b] - out.model(out.curve.phase[b])) / out.curve.err[b];
    chi_square += z * z;
  }
  const double per_bin = chi_square / static_cast<double>(out.curve.size());
  EXPECT_GT(per_bin, 0.75);
  EXPECT_LT(per_bin, 1.4);
  // Without binning the same points keep their own errors: chi^2 per point near 1 as well.
  settings.bins = 0;
  EXPECT_NEAR(prepare_light_curve(series, settings).chi_square_reduced, 1.0, 0.1);
}

TEST(PrepareInput, BadInputNamesFileLineColumnOrOption) {
  testing::TempDir dir;
  std::string good = "time,mag,mag_err\n";
  for (int i = 0; i < 30; ++i) good += std::to_string(2459000.0 + 0.137 * i) + ",14.0,0.01\n";
  dir.write("good.csv", good);
  dir.write("text_time.csv", "time,mag,mag_err\n2459000.1,14.0,0.01\n2459000.2,14.1,0.01\nJD2459000.3,14.0,0.01\n");
  dir.write("zero_err.csv", "time,mag,mag_err\n2459000.1,14.0,0.01\n2459000.2,14.1,0\n");
  dir.write("no_err.csv", "time,mag\n2459000.1,14.0\n");
  std::string few = "time,mag,mag_err\n";
  for (int i = 0; i < 12; ++i) few += std::to_string(2459000.0 + 0.1 * i) + ",14.0,0.01\n";
  dir.write("few.csv", few);
  dir.write("O_model/ZTF_g_lc.onnx", "x");
  dir.write("O_model/ZTF_g_pblum.onnx", "x");
  dir.write("O_model/ZTF_r_lc.onnx", "x");
  const ColumnNames columns{"time", "mag", "mag_err"};
  auto prepare_file = [&](const char* name) {
    PrepareSettings s;
    s.period = 0.3;
    InputOptions options;
    options.columns = columns;
    (void)prepare_light_curve(read_time_series(dir / name, options).series, s);
  };
  auto parse = [](std::vector<std::string_view> args) { (void)parse_command_line(args); };
  StartingRun hot_start;
  hot_start.t1 = 9000.0;
  const std::vector<std::string_view> base = {"--input", "a.csv", "--band", "ZTF_g", "--epoch", "0"};
  auto with = [&](std::vector<std::string_view> extra) {
    std::vector<std::string_view> a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  struct Case {
    const char* what;
    std::function<void()> action;
    std::vector<std::string> message;
  };
  const std::vector<Case> cases = {
      {"non-numeric time", [&] { prepare_file("text_time.csv"); }, {"text_time.csv", "line 4", "time"}},
      {"zero error", [&] { prepare_file("zero_err.csv"); }, {"zero_err.csv", "line 3", "mag_err", "positive"}},
      {"missing column", [&] { prepare_file("no_err.csv"); }, {"no_err.csv", "mag_err"}},
      {"too few points", [&] { prepare_file("few.csv"); }, {"few.csv", "12 points", "at least 20"}},
      {"zero period",
       [&] {
         parse(with({"--period", "0"}));
       },
       {"--period", "positive"}},
      {"negative period",
       [&] {
         parse(with({"--period", "-0.3"}));
       },
       {"--period", "positive"}},
      {"text period",
       [&] {
         parse(with({"--period", "0.3d"}));
       },
       {"--period", "0.3d"}},
      {"epoch without period", [&] { parse(base); }, {"--epoch", "needs --period"}},
      {"unknown option",
       [&] {
         parse(with({"--period", "0.3", "--colour", "g"}));
       },
       {"--colour", "not known"}},
      {"value missing", [&] { parse(with({"--period"})); }, {"--period", "needs a value"}},
      {"bins zero",
       [&] {
         parse(with({"--period", "0.3", "--bins", "0"}));
       },
       {"--bins", "at least 1"}},
      {"period search too wide",
       [&] {
         parse(with({"--period", "0.3", "--refine-period", "0.7"}));
       },
       {"--refine-period", "0.5"}},
      {"band without models", [&] { require_band_models("Bessell_U", dir / "O_model"); }, {"--band", "Bessell_U"}},
      {"band with one model", [&] { require_band_models("ZTF_r", dir / "O_model"); }, {"--band", "ZTF_r_pblum.onnx"}},
      {"t1 outside the box", [&] { (void)write_starting_files(dir.path(), hot_start); }, {"--t1", "9000"}},
  };
  for (const Case& c : cases) {
    const std::string message = input_error_of(c.action);
    for (const std::string& part : c.message) EXPECT_THAT(message, HasSubstr(part)) << c.what;
  }
  EXPECT_NO_THROW(prepare_file("good.csv"));
  EXPECT_NO_THROW(require_band_models("ZTF_g", dir / "O_model"));
}

TEST(PrepareCommandLine, DefaultsFollowMagnitudesOrFluxes) {
  const std::vector<std::string_view> mags = {"--input", "a.csv", "--band", "ZTF_g", "--period", "0.3", "--epoch", "1"};
  const PrepareCommand m = parse_command_line(mags);
  EXPECT_TRUE(m.settings.magnitudes);
  EXPECT_EQ(m.columns.time, "time");
  EXPECT_EQ(m.columns.value, "mag");
  EXPECT_EQ(m.columns.err, "mag_err");
  std::vector<std::string_view> fl = mags;
  fl.insert(fl.end(), {"--flux", "--time-column", "mjd"});
  const PrepareCommand f = parse_command_line(fl);
  EXPECT_FALSE(f.settings.magnitudes);
  EXPECT_EQ(f.columns.time, "mjd");
  EXPECT_EQ(f.columns.value, "flux");
  EXPECT_EQ(f.columns.err, "flux_err");
  EXPECT_TRUE(parse_command_line(std::vector<std::string_view>{"--bogus", "--help"}).help);
}

// What prepare writes is what cbfit reads: the band table through the light-curve loader, the
// starting files through the settings and starting-value readers, every range inside the box.
TEST(StarFiles, WrittenFilesReadBackThroughCbfitsReadersAndExistingOnesStay) {
  testing::TempDir dir;
  PrepareSettings settings;
  settings.period = kPeriod;
  settings.epoch = kEpoch;
  const PreparedCurve out = prepare_light_curve(synthetic_series(100, 0.005, 9), settings);
  write_band_table(out.curve, dir.path(), "ZTF_g");
  EXPECT_TRUE(list_band(dir.path(), "ZTF_g"));
  EXPECT_FALSE(list_band(dir.path(), "ZTF_g"));
  EXPECT_TRUE(list_band(dir.path(), "ZTF_r"));
  StartingRun start_run;
  start_run.threads = 1;
  start_run.t1 = 5800.0;
  const auto written = write_starting_files(dir.path(), start_run);
  EXPECT_EQ(written.size(), 2u);

  const LightCurve read = read_light_curve(dir / "Input_Data/ZTF_g.csv", false, 0.001);
  EXPECT_EQ(read.phase, out.curve.phase);
  EXPECT_EQ(read.flux, out.curve.flux);
  EXPECT_EQ(read.err, out.curve.err);

  const nlohmann::json json = read_settings(dir / "data.json");
  EXPECT_FALSE(setting_phase_shift(json));
  EXPECT_EQ(setting_threads(json), std::optional<std::size_t>(1));
  const std::vector<std::string> bands{"ZTF_g", "ZTF_r"};
  const StartingValues start = read_starting_values(dir / "Par_input.csv", bands);
  for (std::size_t k = 0; k < 9; ++k) {
    const ParameterBound& edge = kValidityBox[k];
    if (start.shared[k] != -1.0) {
      EXPECT_FALSE(json.contains(edge.name)) << edge.name;
      EXPECT_GE(start.shared[k], edge.low) << edge.name;
      EXPECT_LE(start.shared[k], edge.high) << edge.name;
      continue;
    }
    const Range r = setting_range(json, edge.name);
    EXPECT_GE(r.low, edge.low) << edge.name;
    EXPECT_LE(r.high, edge.high) << edge.name;
  }
  EXPECT_EQ(start.shared[1], 5800.0);
  EXPECT_EQ(start.l3_by_band, (std::vector<double>{-1.0, -1.0}));
  const Range l3 = setting_range(json, "l3");
  EXPECT_GE(l3.low, 0.0);
  EXPECT_LE(l3.high, 0.6);

  // A second call leaves both files as they are.
  dir.write("data.json", "{\"mine\": true}");
  EXPECT_TRUE(write_starting_files(dir.path(), StartingRun{}).empty());
  EXPECT_TRUE(read_settings(dir / "data.json").contains("mine"));
  std::ifstream bandpass(dir / "bandpass.txt");
  std::stringstream text;
  text << bandpass.rdbuf();
  EXPECT_EQ(text.str(), "ZTF_g\nZTF_r\n");
}

}  // namespace
}  // namespace cbfit::prepare
