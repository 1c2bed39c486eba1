// cbfit-prepare: one band's time series to a folded, normalised light curve in a star's run
// folder (see --help and prepare/light_curve_prep.h for the steps).
#include <cstdio>
#include <exception>
#include <iostream>
#include <string_view>
#include <vector>

#include "model/resource_paths.h"
#include "prepare/light_curve_prep.h"
#include "prepare/options.h"
#include "prepare/star_files.h"
#include "util/number_text.h"

namespace {

// Parsing, the model check, reading and preparation come before create_directories, so an
// exception in one of them ends the run before this function creates or writes anything in the
// star's folder. The report is printed last, once the writers have returned.
int run(const std::vector<std::string_view>& args) {
  using namespace cbfit::prepare;
  const PrepareCommand cmd = parse_command_line(args);
  // Must come before any use of the command: after a help request the parser has not filled in or
  // checked the input, band, period or epoch.
  if (cmd.help) {
    std::cout << help_text();
    return 0;
  }
  require_band_models(cmd.band, cbfit::resource_dir() / "O_model");
  const TimeSeries series = read_time_series(cmd.input, cmd.columns);
  const PreparedCurve prepared = prepare_light_curve(series, cmd.settings);

  // Makes missing parent folders too and accepts a folder that already exists, so a second band
  // can go into the same one.
  std::filesystem::create_directories(cmd.star_dir);
  write_band_table(prepared.curve, cmd.star_dir, cmd.band);
  if (cmd.plot) draw_prepared_curve(prepared, cmd.star_dir, cmd.band);
  const bool listed = list_band(cmd.star_dir, cmd.band);
  const std::vector<std::string> started = write_starting_files(cmd.star_dir, cmd.starting);

  using cbfit::fixed_text;
  using cbfit::number_text;
  std::ostream& out = std::cout;
  out << cmd.band << ": " << series.time.size() << " points read from " << series.source << "\n";
  out << "  outliers rejected: " << prepared.rejected_count << " beyond " << number_text(cmd.settings.clip_sigma)
      << " x robust sigma (" << fixed_text(prepared.robust_scatter, 3) << " in units of the errors), "
      << prepared.clip_rounds << " round(s)\n";
  out << "  model: Fourier order " << prepared.model.order() << " (lowest BIC), reduced chi^2 "
      << fixed_text(prepared.chi_square_reduced, 3) << "\n";
  out << "  maximum: flux " << number_text(prepared.max_flux);
  if (prepared.max_magnitude) out << " (magnitude " << fixed_text(*prepared.max_magnitude, 4) << ")";
  out << ", now 1\n";
  // cmd.settings still holds the period as given, so the change is refined against given: 2.0
  // refined to 2.0002 prints 0.0001.
  if (cmd.settings.refine_period > 0.0)
    out << "  period refined: P = " << number_text(prepared.period) << " (relative change "
        << number_text((prepared.period - cmd.settings.period) / cmd.settings.period) << ")\n";
  if (cmd.settings.refine_epoch)
    out << "  epoch refined: T0 = " << fixed_text(prepared.epoch, 6) << " (moved by "
        << fixed_text(prepared.epoch_shift_cycles, 5) << " cycles)\n";
  out << "  largest phase gap: " << fixed_text(prepared.largest_phase_gap, 3) << " cycles";
  if (prepared.largest_phase_gap > 0.1) out << " (more than 0.1: look at the figure before fitting)";
  out << "\n";
  if (cmd.settings.bins > 0)
    out << "  binned: " << prepared.curve.size() << " bins of " << cmd.settings.bins << " kept, "
        << prepared.bins_dropped << " dropped (fewer than " << kMinBinPoints << " points)\n";
  // The path is put together here for the message only; a change to the file name in
  // write_band_table has to be repeated here.
  out << "  wrote " << (cmd.star_dir / "Input_Data" / (cmd.band + ".csv")).string() << " (" << prepared.curve.size()
      << " rows)";
  if (cmd.plot) out << ", " << (cmd.star_dir / ("prepare_" + cmd.band + ".png")).string();
  if (listed) out << ", bandpass.txt";
  for (const std::string& f : started) out << ", " << f;
  out << "\n";
  return 0;
}

}  // namespace

// Skips argv[0] and passes views, not copies; argv's strings last as long as the program. Anything
// derived from std::exception becomes one line on stderr and status 1.
int main(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  try {
    return run(args);
  } catch (const std::exception& e) {
    std::cerr << "cbfit-prepare: " << e.what() << "\n";
    return 1;
  }
}
