// The cases a survey user meets: one ephemeris for every band of a star, zero-point steps between
// seasons, a period that is missing or wrong, minima alike in depth, phase gaps, bins the points
// cannot fill, hostile times; each ends in a correct result or in a warning or error that names
// the cause.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "inputs/input_file.h"
#include "prepare/diagnostics.h"
#include "prepare/ephemeris.h"
#include "prepare/light_curve_prep.h"
#include "prepare/options.h"
#include "prepare/period_search.h"
#include "prepare/star_files.h"
#include "support/error_message.h"
#include "support/temp_dir.h"
#include "synthetic_curve.h"

namespace cbfit::prepare {
namespace {

using ::testing::HasSubstr;
using testing::input_error_of;
using namespace test_curves;

PrepareCommand command(std::vector<std::string_view> args) {
  std::vector<std::string_view> all = {"--input", "x.csv", "--band", "ZTF_g", "--flux"};
  all.insert(all.end(), args.begin(), args.end());
  return parse_command_line(all);
}

// Plans, prepares and collects the warnings, as the program does.
struct Outcome {
  EphemerisPlan plan;
  PreparedCurve prepared;
  Ephemeris ephemeris;
  std::vector<std::string> warnings;
};
Outcome run_band(const PrepareCommand& cmd, const TimeSeries& series, const std::optional<Ephemeris>& folder) {
  Outcome o;
  o.plan = plan_ephemeris(cmd, series, folder, o.warnings);
  o.prepared = prepare_light_curve(series, o.plan.settings);
  o.ephemeris = final_ephemeris(o.plan, o.prepared, cmd.band, series.time_system);
  append_curve_warnings(cmd, o.plan, series, o.prepared, o.warnings);
  return o;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

double cycles_apart(double t_a, double t_b, double period) { return std::remainder((t_a - t_b) / period, 1.0); }

// Two bands of a star whose minima are nearly alike (the case where each band's own refined
// epoch could land on either minimum): the second band takes the first band's ephemeris exactly,
// and the file lists both bands; a later run with --new-ephemeris warns about the other band.
TEST(OneEphemeris, LaterBandsFoldWithTheFirstBandsEphemeris) {
  testing::TempDir dir;
  Shape alike;
  alike.unequal = 0.002;
  alike.oconnell = 0.0;
  Sampling g, r;
  g.seed = 11;
  r.seed = 12;
  TimeSeries g_series = flux_series(alike, g);
  g_series.time_system = "BJD";
  const std::string period = std::to_string(kPeriod), epoch = std::to_string(kEpoch + 0.013 * kPeriod);
  const PrepareCommand first = command({"--period", period, "--epoch", epoch, "--refine-epoch"});
  const Outcome a = run_band(first, g_series, std::nullopt);
  EXPECT_EQ(a.ephemeris.method, "refined");
  EXPECT_EQ(a.ephemeris.time_system, "BJD");
  EXPECT_EQ(a.ephemeris.bands, (std::vector<std::string>{"ZTF_g"}));
  EXPECT_LT(std::abs(cycles_apart(a.ephemeris.t0, kEpoch, kPeriod)), 0.01);
  write_ephemeris(dir.path(), a.ephemeris);
  const std::optional<Ephemeris> folder = read_ephemeris(dir.path());
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->t0, a.ephemeris.t0);  // round trip without loss
  EXPECT_EQ(folder->period, a.ephemeris.period);
  EXPECT_EQ(folder->time_system, "BJD");

  PrepareCommand second = first;
  second.band = "ZTF_r";
  TimeSeries r_series = flux_series(alike, r);
  r_series.time_system = "BJD";
  const Outcome b = run_band(second, r_series, folder);
  EXPECT_EQ(b.prepared.epoch, a.ephemeris.t0);
  EXPECT_EQ(b.prepared.period, a.ephemeris.period);
  EXPECT_FALSE(b.plan.settings.refine_epoch);
  EXPECT_EQ(b.ephemeris.bands, (std::vector<std::string>{"ZTF_g", "ZTF_r"}));
  EXPECT_EQ(joined(b.warnings).find("is not used"), std::string::npos);

  struct Case {
    const char* what;
    std::vector<std::string_view> args;
    std::string time_system;
    std::vector<std::string> expected;  // in the warnings, or in the error when `error`
    bool error = false;
  };
  const std::vector<Case> cases = {
      {"another period", {"--period", "0.37"}, "unknown", {"--period 0.37 is not used", "ZTF_g", "--new-ephemeris"}},
      {"a new ephemeris", {"--period", "0.37", "--new-ephemeris"}, "unknown", {"ZTF_g", "prepare them again"}},
      {"other time system", {}, "BTJD", {"x.csv", "BTJD", "unknown"}, false},
  };
  for (const Case& c : cases) {
    PrepareCommand cmd = command(c.args);
    cmd.band = "ZTF_r";
    TimeSeries series = flux_series(alike, r);
    series.source = "x.csv";
    series.time_system = c.time_system;
    Ephemeris stated = *folder;
    stated.time_system = c.time_system != "unknown" ? "BJD" : "unknown";
    std::vector<std::string> warnings;
    if (c.time_system != "unknown") {
      const std::string message = input_error_of([&] { (void)plan_ephemeris(cmd, series, stated, warnings); });
      for (const std::string& part :
           {std::string("x.csv"), std::string("BTJD"), std::string("BJD"), std::string("--new-ephemeris")})
        EXPECT_THAT(message, HasSubstr(part)) << c.what;
      continue;
    }
    (void)plan_ephemeris(cmd, series, stated, warnings);
    for (const std::string& part : c.expected) EXPECT_THAT(joined(warnings), HasSubstr(part)) << c.what;
  }
  // A FITS light curve holds fluxes, whatever the magnitude default says.
  TimeSeries fits_like = flux_series(alike, r);
  fits_like.fluxes_only = true;
  const std::vector<std::string_view> magnitude_args = {"--input", "tess.fits", "--band", "TESS_T", "--period", "0.37"};
  std::vector<std::string> ignored;
  EXPECT_FALSE(
      plan_ephemeris(parse_command_line(magnitude_args), fits_like, std::nullopt, ignored).settings.magnitudes);
}

// A 3 % step of the second season: without segments the reduced chi^2 warning names segment
// offsets; with --segment-gap the step comes back (to 0.2 %), the chi^2 is near 1 and the fluxes
// of the two seasons agree.
TEST(Segments, ZeroPointPerSeasonIsFittedReportedAndRemoved) {
  Sampling s;
  s.season_offset = 0.03;
  s.noise = 0.003;
  s.seed = 5;
  const TimeSeries series = flux_series(Shape{}, s);
  const PrepareCommand plain = command({"--period", std::to_string(kPeriod), "--epoch", std::to_string(kEpoch)});
  const Outcome without = run_band(plain, series, std::nullopt);
  EXPECT_GT(without.prepared.chi_square_reduced, kWarnReducedChiSquare);
  EXPECT_THAT(joined(without.warnings), HasSubstr("--segment-gap"));

  TimeSeries split = series;
  split_segments_at_gaps(split, 30.0);
  ASSERT_EQ(split.segment_names.size(), 3u);
  const Outcome with = run_band(plain, split, std::nullopt);
  ASSERT_EQ(with.prepared.segments.size(), 3u);
  // Every season of the same size within noise: the reference is one of the outer ones.
  const double ref = with.prepared.segments[0].factor;
  EXPECT_NEAR(with.prepared.segments[1].factor / ref, 1.03, 0.002);
  EXPECT_NEAR(with.prepared.segments[2].factor / ref, 1.0, 0.002);
  EXPECT_NEAR(with.prepared.chi_square_reduced, 1.0, 0.15);
  EXPECT_EQ(joined(with.warnings).find("reduced chi^2"), std::string::npos) << joined(with.warnings);
  EXPECT_NEAR(with.prepared.model(with.prepared.model.phase_of_maximum()), 1.0, 1e-12);

  // Tiny stretches join their neighbour; a segment column with a tiny segment is refused.
  TimeSeries nights = series;
  split_segments_at_gaps(nights, 0.5);  // every visit its own night: far below 10 points each
  for (std::size_t k = 0; k < nights.segment_names.size(); ++k) {
    const auto count = static_cast<std::size_t>(std::count(nights.segment.begin(), nights.segment.end(), k));
    EXPECT_GE(count, kMinSegmentPoints) << "segment " << nights.segment_names[k];
  }
  TimeSeries tiny = series;
  tiny.segment.assign(tiny.time.size(), 0);
  tiny.segment[3] = 1;
  tiny.segment_names = {"main", "stray"};
  const std::string message = input_error_of([&] { (void)prepare_light_curve(tiny, with.plan.settings); });
  EXPECT_THAT(message, HasSubstr("segment \"stray\" has 1 kept points"));
}

// Each case gives one warning that names its cause, and a clean curve gives none.
TEST(Warnings, EachCaseNamesItsCause) {
  Shape alike;
  alike.unequal = 0.0005;
  alike.oconnell = 0.0;
  Sampling gappy;
  gappy.seasons = 0;
  gappy.stretch = 2.0;  // 2 days of a 0.37-day period: phases missing... made certain below
  gappy.seed = 3;
  TimeSeries gap_series = flux_series(Shape{}, Sampling{});
  {
    TimeSeries kept;
    kept.source = gap_series.source;
    for (std::size_t i = 0; i < gap_series.time.size(); ++i) {
      const double p = fold_phase(gap_series.time[i], kPeriod, kEpoch);
      if (p > 0.30 && p < 0.45) continue;
      kept.time.push_back(gap_series.time[i]);
      kept.value.push_back(gap_series.value[i]);
      kept.err.push_back(gap_series.err[i]);
    }
    gap_series = kept;
  }
  const std::string p = std::to_string(kPeriod), e = std::to_string(kEpoch);
  struct Case {
    const char* what;
    TimeSeries series;
    std::vector<std::string_view> args;
    std::vector<std::string> expected;  // empty: no warning at all
  };
  const std::string p_off = std::to_string(kPeriod * (1.0 + 3e-5));
  const std::string half = std::to_string(kPeriod / 2.0), twice = std::to_string(kPeriod * 2.0);
  const std::vector<Case> cases = {
      {"clean", flux_series(Shape{}, Sampling{}), {"--period", p, "--epoch", e}, {}},
      {"period 3e-5 off",
       flux_series(Shape{}, Sampling{}),
       {"--period", p_off, "--epoch", e},
       {"reduced chi^2", "wrong period", "--refine-period"}},
      {"half the period", flux_series(Shape{}, Sampling{}), {"--period", half, "--epoch", e}, {"twice the period"}},
      {"twice the period", flux_series(Shape{}, Sampling{}), {"--period", twice, "--epoch", e}, {"half the period"}},
      {"minima alike",
       flux_series(alike, Sampling{}),
       {"--period", p, "--epoch", e},
       {"minima", "\"both_conventions\": true"}},
      {"phase gap", gap_series, {"--period", p, "--epoch", e}, {"phase gap is 0.15", "above 0.1"}},
  };
  for (const Case& c : cases) {
    const Outcome o = run_band(command(c.args), c.series, std::nullopt);
    const std::string text = joined(o.warnings);
    if (c.expected.empty()) {
      EXPECT_TRUE(o.warnings.empty()) << c.what << ":\n" << text;
    }
    for (const std::string& part : c.expected) EXPECT_THAT(text, HasSubstr(part)) << c.what;
  }
}

// Without --period the periodogram finds P (not P/2) for unequal and for nearly equal minima,
// sparse and dense, with both methods; the refined period is within 2e-6 of the truth and the
// ephemeris says how it was found.
TEST(PeriodSearch, FindsTheOrbitalPeriodNotHalfOfIt) {
  Shape alike;
  alike.unequal = 0.0;
  alike.oconnell = 0.0;
  Sampling sparse;
  sparse.n = 400;
  sparse.seed = 21;
  Sampling dense;
  dense.seasons = 0;
  dense.n = 3000;
  dense.noise = 0.001;
  dense.seed = 22;
  struct Case {
    const char* what;
    Shape shape;
    Sampling sampling;
  };
  const std::vector<Case> cases = {
      {"unequal minima, sparse", Shape{}, sparse},
      {"equal minima, sparse", alike, sparse},
      {"unequal minima, dense", Shape{}, dense},
  };
  for (const char* method : {"ls", "pdm"}) {
    for (const Case& c : cases) {
      const Outcome o = run_band(command({"--period-search", method}), flux_series(c.shape, c.sampling), std::nullopt);
      ASSERT_TRUE(o.plan.search.has_value());
      EXPECT_NEAR(o.prepared.period / kPeriod, 1.0, 2e-6) << method << ", " << c.what << ": " << o.plan.search->reason;
      EXPECT_NEAR(o.plan.search->period / kPeriod, 1.0, 2e-3) << method << ", " << c.what;
      EXPECT_EQ(o.ephemeris.method, "periodogram");
      ASSERT_TRUE(o.ephemeris.period_error.has_value()) << c.what;
      EXPECT_GT(*o.ephemeris.period_error, 0.0);
      EXPECT_LT(std::abs(o.prepared.period - kPeriod), 5.0 * *o.ephemeris.period_error + 1e-9) << c.what;
      EXPECT_GT(o.plan.search->runner_up_period, 0.0);
      EXPECT_LT(std::abs(o.prepared.model.phase_of_minimum() - std::round(o.prepared.model.phase_of_minimum())), 1e-6);
    }
  }
  // Two runs of three nights, 200 days apart: aliases a cycle count apart fold about as well, and
  // the warning says the period is not certain.
  {
    Sampling run;
    run.seasons = 0;
    run.stretch = 3.0;
    run.n = 150;
    run.seed = 23;
    TimeSeries twice_seen = flux_series(Shape{}, run);
    run.seed = 24;
    TimeSeries later = flux_series(Shape{}, run);
    for (std::size_t i = 0; i < later.time.size(); ++i) {
      twice_seen.time.push_back(later.time[i] + 200.0);
      twice_seen.value.push_back(Shape{}(fold_phase(later.time[i] + 200.0, kPeriod, kEpoch)) * later.value[i] /
                                 Shape{}(fold_phase(later.time[i], kPeriod, kEpoch)));
      twice_seen.err.push_back(later.err[i]);
    }
    const Outcome o = run_band(command({}), twice_seen, std::nullopt);
    EXPECT_THAT(joined(o.warnings), HasSubstr("runner-up"));
    EXPECT_THAT(joined(o.warnings), HasSubstr("give --period"));
  }
  // The search refuses what it cannot do, and says why.
  TimeSeries same_time = flux_series(Shape{}, sparse);
  for (double& t : same_time.time) t = 1000.0;
  const std::string zero_span = input_error_of([&] {
    (void)search_period(same_time.time, same_time.value, same_time.err, PeriodSearchSettings{}, "one_night.csv");
  });
  EXPECT_THAT(zero_span, HasSubstr("one_night.csv"));
  EXPECT_THAT(zero_span, HasSubstr("--period"));
  TimeSeries huge_span = flux_series(Shape{}, sparse);
  huge_span.time.back() = 1e30;
  const std::string too_wide = input_error_of(
      [&] { (void)search_period(huge_span.time, huge_span.value, huge_span.err, PeriodSearchSettings{}, "far.csv"); });
  EXPECT_THAT(too_wide, HasSubstr("far.csv"));
  EXPECT_THAT(too_wide, HasSubstr("--min-period/--max-period or give --period"));
}

// The errors written to ephemeris.json are to scale: over 24 noise draws the offsets of the
// refined P and T0 from the truth, in units of their errors, have an rms between 0.5 and 2.
TEST(OneEphemeris, PeriodAndEpochErrorsAreToScale) {
  Shape shape;
  shape.oconnell = 0.0;  // the light minimum at phase 0 exactly
  double period_pulls = 0.0, epoch_pulls = 0.0;
  constexpr int kDraws = 24;
  for (int k = 0; k < kDraws; ++k) {
    Sampling s;
    s.n = 400;
    s.noise = 0.01;
    s.seed = 100 + static_cast<std::uint64_t>(k);
    const PrepareCommand cmd =
        command({"--period", std::to_string(kPeriod * (1 + 1e-5)), "--epoch", std::to_string(kEpoch + 0.01 * kPeriod),
                 "--refine-epoch", "--refine-period", "1e-4"});
    const Outcome o = run_band(cmd, flux_series(shape, s), std::nullopt);
    ASSERT_TRUE(o.ephemeris.t0_error && o.ephemeris.period_error);
    period_pulls += std::pow((o.ephemeris.period - kPeriod) / *o.ephemeris.period_error, 2);
    epoch_pulls += std::pow(cycles_apart(o.ephemeris.t0, kEpoch, kPeriod) * kPeriod / *o.ephemeris.t0_error, 2);
  }
  const double period_rms = std::sqrt(period_pulls / kDraws), epoch_rms = std::sqrt(epoch_pulls / kDraws);
  RecordProperty("pull_rms", std::to_string(period_rms) + " " + std::to_string(epoch_rms));
  EXPECT_GT(period_rms, 0.5);
  EXPECT_LT(period_rms, 2.0);
  EXPECT_GT(epoch_rms, 0.5);
  EXPECT_LT(epoch_rms, 2.0);
}

// Hostile numbers end in errors that name the option, before anything large is allocated.
TEST(Limits, BinsAndPeriodSearchFailNamingTheOption) {
  const TimeSeries series = flux_series(Shape{}, Sampling{});  // 600 points
  PrepareSettings base;
  base.period = kPeriod;
  base.epoch = kEpoch;
  base.magnitudes = false;
  struct Case {
    const char* what;
    std::function<void(PrepareSettings&, TimeSeries&)> change;
    std::vector<std::string> message;
  };
  const std::vector<Case> cases = {
      {"more bins than points / 3",
       [](PrepareSettings& s, TimeSeries&) { s.bins = 201; },
       {"--bins", "201", "at most 200"}},
      {"a billion bins", [](PrepareSettings& s, TimeSeries&) { s.bins = 1000000000; }, {"--bins", "1000000000"}},
      {"fewer than 20 rows left",
       [](PrepareSettings& s, TimeSeries&) { s.bins = 10; },
       {"--bins", "10 bins", "20 rows"}},
      {"a time of 1e30 with a period search",
       [](PrepareSettings& s, TimeSeries& t) {
         s.refine_period = 1e-4;
         t.time[5] = 1e30;
         t.value[5] = Shape{}(0.0);  // folds to phase 0 on the curve: only its time is absurd
       },
       {"synthetic.csv", "--refine-period", "check the times"}},
  };
  for (const Case& c : cases) {
    PrepareSettings s = base;
    TimeSeries t = series;
    c.change(s, t);
    const std::string message = input_error_of([&] { (void)prepare_light_curve(t, s); });
    for (const std::string& part : c.message) EXPECT_THAT(message, HasSubstr(part)) << c.what;
  }
  PrepareSettings fine = base;
  fine.bins = 100;
  const PreparedCurve binned = prepare_light_curve(series, fine);
  EXPECT_EQ(binned.curve.size() + binned.bins_dropped, 100u);
  EXPECT_GE(binned.curve.size(), kMinPoints);
}

// The starting data.json is for publication: full posterior, a seed drawn per star (below 2^53),
// and the keys of the real-data fit.
TEST(StartingFiles, FullModeWithADrawnSeedAndTheRealDataKeys) {
  testing::TempDir a, b;
  (void)write_starting_files(a.path(), StartingRun{});
  (void)write_starting_files(b.path(), StartingRun{});
  const auto json_a = nlohmann::json::parse(read_whole_file(a / "data.json", "settings"));
  const auto json_b = nlohmann::json::parse(read_whole_file(b / "data.json", "settings"));
  EXPECT_EQ(json_a.at("posterior"), "full");
  EXPECT_EQ(json_a.at("both_conventions"), true);
  EXPECT_EQ(json_a.at("phase_offset"), nlohmann::json::array({-0.02, 0.02}));
  EXPECT_EQ(json_a.at("error_scale"), nlohmann::json::array({0.5, 5}));
  ASSERT_TRUE(json_a.at("seed").is_number_unsigned());
  EXPECT_LT(json_a.at("seed").get<std::uint64_t>(), std::uint64_t{1} << 53);
  EXPECT_NE(json_a.at("seed"), json_b.at("seed"));
  testing::TempDir c;
  StartingRun fixed;
  fixed.seed = 42;
  (void)write_starting_files(c.path(), fixed);
  EXPECT_EQ(nlohmann::json::parse(read_whole_file(c / "data.json", "settings")).at("seed"), 42);
}

// Links planted at the outputs' names (dangling, or to a file outside the folder) are replaced by
// the folder's own files, their targets neither created nor changed; a FIFO at bandpass.txt is
// refused instead of waited on.
TEST(Outputs, NeverWrittenThroughPlantedLinks) {
  testing::TempDir star, outside;
  outside.write("victim.txt", "keep me\n");
  const std::vector<std::string> outputs = {"Input_Data/ZTF_g.csv", "prepare_ZTF_g.png", "bandpass.txt", "data.json",
                                            "Par_input.csv",        "ephemeris.json"};
  std::filesystem::create_directories(star / "Input_Data");
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    // Every other output: a dangling link (its target would be created) or a link to the victim.
    const auto target = k % 2 == 0 ? outside / ("created_" + std::to_string(k)) : outside / "victim.txt";
    std::filesystem::create_symlink(target, star / outputs[k]);
  }
  std::filesystem::remove(star / "data.json");  // an existing data.json is the user's and stays
  std::filesystem::create_symlink(outside / "missing.json", star / "data.json");
  std::filesystem::remove(star / "Par_input.csv");
  std::filesystem::create_symlink(outside / "missing.csv", star / "Par_input.csv");
  PrepareSettings settings;
  settings.period = kPeriod;
  settings.epoch = kEpoch;
  settings.magnitudes = false;
  const PreparedCurve out = prepare_light_curve(flux_series(Shape{}, Sampling{}), settings);
  write_band_table(out.curve, star.path(), "ZTF_g");
  draw_prepared_curve(out, star.path(), "ZTF_g", "star");
  (void)list_band(star.path(), "ZTF_g");
  (void)write_starting_files(star.path(), StartingRun{});
  Ephemeris e;
  e.period = kPeriod;
  e.t0 = kEpoch;
  e.bands = {"ZTF_g"};
  std::filesystem::remove(star / "ephemeris.json");
  std::filesystem::create_symlink(outside / "created_e", star / "ephemeris.json");
  write_ephemeris(star.path(), e);
  for (const std::string& name : outputs) {
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(star / name))) << name;
  }
  std::size_t files_outside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(outside.path())) {
    (void)entry;
    ++files_outside;
  }
  EXPECT_EQ(files_outside, 1u) << "a link's target was created";
  EXPECT_EQ(read_whole_file(outside / "victim.txt", "victim"), "keep me\n");

  testing::TempDir fifo_star;
  ASSERT_EQ(::mkfifo((fifo_star / "bandpass.txt").c_str(), 0600), 0);
  const std::string message = input_error_of([&] { (void)list_band(fifo_star.path(), "ZTF_g"); });
  EXPECT_THAT(message, HasSubstr("bandpass.txt"));
}

}  // namespace
}  // namespace cbfit::prepare
