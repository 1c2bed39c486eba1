// cbfit-prepare on a TESS-like light curve: 20,000 rows of a 27-day sector at 2-minute cadence
// (a contact binary of P = 0.3712345 d, 1 mmag noise, a few NaN and flagged rows), written as a
// SPOC-style FITS file (HDU LIGHTCURVE) with CFITSIO. The goal: the whole band in under 1 s.
//
//   build/bench/prepare/prepare_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fitsio.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "prepare/diagnostics.h"
#include "prepare/ephemeris.h"
#include "prepare/light_curve_prep.h"
#include "prepare/options.h"
#include "prepare/period_search.h"
#include "prepare/star_files.h"
#include "prepare/time_series_input.h"

namespace {

using namespace cbfit::prepare;

// At 27 days over 20,000 rows, one row spans 0.00135 d, about 1.94 minutes.
constexpr std::size_t kRows = 20000;
constexpr double kPeriod = 0.3712345;

// The function-local static makes the folder once, on first use, and later calls return the same
// path. The random number in its name keeps simultaneous runs of the benchmark from sharing files.
const std::filesystem::path& folder() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("cbfit-prepare-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// Writes the table on the first call only and then returns its path. The benchmarks reach it
// through command() before their timed loops, so making the data isn't measured.
std::filesystem::path fits_file() {
  static const std::filesystem::path path = [] {
    auto p = folder() / "tess.fits";
    std::mt19937_64 rng(1);
    std::normal_distribution<double> noise(0.0, 0.001);
    std::vector<double> time(kRows), flux(kRows), err(kRows, 1.0);
    std::vector<int> quality(kRows, 0);
    for (std::size_t i = 0; i < kRows; ++i) {
      time[i] = 1400.0 + 27.0 * static_cast<double>(i) / kRows;
      // The angle w is zero at time 1400.1, the same value that command() passes as --epoch.
      const double w = 2.0 * std::numbers::pi * (time[i] - 1400.1) / kPeriod;
      // Before noise, the flux is 770 at w = 0, 1010 a quarter period later and 830 at half a
      // period. The two minima per period differ in depth, so half the period doesn't repeat the
      // curve exactly.
      flux[i] = 1000.0 * (1.0 - 0.1 * (1.0 + std::cos(2.0 * w)) - 0.03 * std::cos(w) + 0.01 * std::sin(w)) *
                (1.0 + noise(rng));
      // Of the 20,000 rows, 21 get a NaN flux and 14 a nonzero quality; only row 0 gets both, so
      // 34 rows are affected.
      if (i % 997 == 0) flux[i] = std::numeric_limits<double>::quiet_NaN();
      if (i % 1499 == 0) quality[i] = 8;
    }
    fitsfile* f = nullptr;
    // CFITSIO calls do nothing once status holds an error, so the single check after closing
    // catches a failure in any step.
    int status = 0;
    // The leading "!" tells CFITSIO to overwrite an existing file instead of failing.
    const std::string name = "!" + p.string();
    fits_create_file(&f, name.c_str(), &status);
    // A FITS table can't be the primary HDU, so an empty image comes first and the table follows
    // as an extension.
    fits_create_img(f, 8, 0, nullptr, &status);
    fits_update_key(f, TSTRING, "TELESCOP", const_cast<char*>("TESS"), nullptr, &status);
    char* ttype[] = {const_cast<char*>("TIME"), const_cast<char*>("PDCSAP_FLUX"), const_cast<char*>("PDCSAP_FLUX_ERR"),
                     const_cast<char*>("QUALITY")};
    // Time needs the 8-byte D format: near 1400, a 4-byte E value has steps of about 0.00012 d, or
    // 10 seconds. CFITSIO converts the double arrays to each column's format while writing.
    char* tform[] = {const_cast<char*>("D"), const_cast<char*>("E"), const_cast<char*>("E"), const_cast<char*>("J")};
    fits_create_tbl(f, BINARY_TBL, 0, 4, ttype, tform, nullptr, "LIGHTCURVE", &status);
    fits_update_key(f, TSTRING, "TIMEREF", const_cast<char*>("SOLARSYSTEM"), nullptr, &status);
    fits_update_key(f, TSTRING, "TIMESYS", const_cast<char*>("TDB"), nullptr, &status);
    // TLONG makes CFITSIO read a long through the pointer, so the variable's type must match.
    long refi = 2457000;
    fits_update_key(f, TLONG, "BJDREFI", &refi, nullptr, &status);
    fits_write_col(f, TDOUBLE, 1, 1, 1, kRows, time.data(), &status);
    fits_write_col(f, TDOUBLE, 2, 1, 1, kRows, flux.data(), &status);
    fits_write_col(f, TDOUBLE, 3, 1, 1, kRows, err.data(), &status);
    fits_write_col(f, TINT, 4, 1, 1, kRows, quality.data(), &status);
    fits_close_file(f, &status);
    if (status != 0) throw std::runtime_error("cannot write the benchmark's FITS file");
    return p;
  }();
  return path;
}

PrepareCommand command(bool with_period) {
  std::vector<std::string_view> args = {"--input", "tess.fits", "--band", "TESS_T"};
  // std::to_string keeps six decimals, so the period passed is off by about 5e-7 d, under 4e-5 d
  // in total over the 73 cycles. The string is a named variable because args only holds views, and
  // a temporary would be gone before parsing.
  const std::string period = std::to_string(kPeriod);
  if (with_period) args.insert(args.end(), {"--period", period, "--epoch", "1400.1", "--refine-epoch"});
  PrepareCommand cmd = parse_command_line(args);
  // Replaces the bare name given to --input with the full path of the generated file.
  cmd.input_file = fits_file();
  cmd.star_dir = folder() / "star";
  return cmd;
}

void BM_ReadFits(benchmark::State& state) {
  const PrepareCommand cmd = command(true);
  for (auto _ : state) benchmark::DoNotOptimize(read_time_series(cmd.input_file, cmd.input));
}
BENCHMARK(BM_ReadFits)->Unit(benchmark::kMillisecond);

// The periodogram and its rule alone (range(0): 0 Lomb-Scargle, 1 PDM).
void BM_PeriodSearch(benchmark::State& state) {
  const PrepareCommand cmd = command(false);
  // Reading happens once, outside the loop, so the timing covers the search alone.
  const ReadResult read = read_time_series(cmd.input_file, cmd.input);
  PeriodSearchSettings settings;
  settings.method = state.range(0) == 0 ? PeriodogramMethod::lomb_scargle : PeriodogramMethod::phase_dispersion;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        search_period(read.series.time, read.series.value, read.series.err, settings, "tess.fits"));
  state.SetLabel(state.range(0) == 0 ? "Lomb-Scargle" : "PDM");
}
BENCHMARK(BM_PeriodSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Read, plan, prepare, warnings, every file written (with the figure when state.range(1)), as
// cbfit-prepare's main does; range(0): with a given period (1) or the periodogram (0).
void BM_WholeBand(benchmark::State& state) {
  const PrepareCommand cmd = command(state.range(0) == 1);
  for (auto _ : state) {
    // Each iteration starts from an empty star folder, so no pass finds files of the one before;
    // this clearing is part of the measured time.
    std::filesystem::remove_all(cmd.star_dir);
    std::filesystem::create_directories(cmd.star_dir);
    ReadResult read = read_time_series(cmd.input_file, cmd.input);
    std::vector<std::string> warnings;
    // The plan supplies the settings for the preparation, and final_ephemeris needs both the plan
    // and the prepared curve, so these steps can't be reordered. The warnings list is passed on
    // from planning to append_curve_warnings.
    const EphemerisPlan plan = plan_ephemeris(cmd, read.series, std::nullopt, warnings);
    const PreparedCurve prepared = prepare_light_curve(read.series, plan.settings);
    append_curve_warnings(cmd, plan, read.series, prepared, warnings);
    write_band_table(prepared.curve, cmd.star_dir, cmd.band);
    if (state.range(1) == 1) draw_prepared_curve(prepared, cmd.star_dir, cmd.band, "bench");
    (void)list_band(cmd.star_dir, cmd.band);
    (void)write_starting_files(cmd.star_dir, StartingRun{});
    write_ephemeris(cmd.star_dir, final_ephemeris(plan, prepared, cmd.band, read.series.time_system));
  }
  state.SetLabel(std::string(state.range(0) == 1 ? "given period" : "periodogram") +
                 (state.range(1) == 1 ? ", with the figure" : ", no figure"));
}
// Each pair is {given period, figure}; {0, 1}, for example, runs the periodogram and draws the
// figure.
BENCHMARK(BM_WholeBand)->Args({1, 0})->Args({1, 1})->Args({0, 0})->Args({0, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
