// cbfit-prepare: one band's time series to a folded, normalised light curve in a star's run
// folder (see --help and prepare/light_curve_prep.h for the steps).
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string_view>
#include <vector>

#include "model/resource_paths.h"
#include "prepare/diagnostics.h"
#include "prepare/ephemeris.h"
#include "prepare/light_curve_prep.h"
#include "prepare/options.h"
#include "prepare/period_search.h"
#include "prepare/star_files.h"
#include "prepare/time_series_input.h"
#include "util/command_line.h"
#include "util/number_text.h"

namespace {

// The order of calls matters here: the first directory is made only after the curve has been
// prepared, so an exception from parsing, reading, planning or fitting skips the writes further
// down. Results go to standard output once the files are written, and the warnings gathered on the
// way are printed last.
int run(const std::vector<std::string_view>& args) {
  using namespace cbfit::prepare;
  using cbfit::fixed_text;
  using cbfit::number_text;
  const PrepareCommand cmd = parse_command_line(args);
  // Must come before any other use of cmd: with help asked, parse_command_line returns without its
  // checks, so the input file and band may still be empty.
  if (cmd.help) {
    std::cout << help_text();
    return 0;
  }
  require_band_models(cmd.band, cbfit::resource_dir() / "O_model");
  ReadResult read = read_time_series(cmd.input_file, cmd.input);
  require_enough_rows(read);
  TimeSeries& series = read.series;
  // A series shorter than kMinPoints stays unsplit, since prepare_light_curve refuses it with an
  // InputError anyway. The split has to precede the two calls below that take the series, because
  // they see only the segments stored in it.
  if (cmd.segment_gap > 0.0 && series.time.size() >= kMinPoints) split_segments_at_gaps(series, cmd.segment_gap);

  std::vector<std::string> warnings;
  const EphemerisPlan plan = plan_ephemeris(cmd, series, read_ephemeris(cmd.star_dir), warnings);
  // Takes plan.settings, not cmd.settings: the period and epoch need not have come from the
  // command line.
  const PreparedCurve prepared = prepare_light_curve(series, plan.settings);
  // Built from the prepared curve as well as the plan, because refinement can change the period
  // and epoch that were planned.
  const Ephemeris ephemeris = final_ephemeris(plan, prepared, cmd.band, series.time_system);
  append_curve_warnings(cmd, plan, series, prepared, warnings);

  std::filesystem::create_directories(cmd.star_dir);
  write_band_table(prepared.curve, cmd.star_dir, cmd.band);
  if (cmd.plot) draw_prepared_curve(prepared, cmd.star_dir, cmd.band, star_name(cmd.star_dir));
  const bool listed = list_band(cmd.star_dir, cmd.band);
  const std::vector<std::string> started = write_starting_files(cmd.star_dir, cmd.starting);
  // Last of the writes, so a throw from one of those above skips it.
  write_ephemeris(cmd.star_dir, ephemeris);

  std::ostream& out = std::cout;
  out << cmd.band << ": " << series.time.size() << " points read from " << series.source << " (" << read.report.format;
  // Only a CSV table of magnitudes is reported without its column names.
  if (read.report.format != "CSV" || !plan.settings.magnitudes)
    out << "; columns " << read.report.value_column << ", " << read.report.err_column;
  out << ")\n";
  // The sum decides whether the line appears at all; when it does, all three counts are shown.
  // With 3 rows of other filters, 0 flagged and 2 missing the sum is 5, and the 0 is printed too.
  if (read.report.other_filter + read.report.flagged + read.report.missing > 0)
    out << "  rows dropped: " << read.report.other_filter << " of other filters, " << read.report.flagged
        << " flagged by the quality column, " << read.report.missing << " with a missing (NaN or empty) value, of "
        << read.report.rows << "\n";
  out << "  time system: " << series.time_system;
  if (!read.report.time_system_source.empty()) out << " (" << read.report.time_system_source << ")";
  out << "\n";
  out << report_ephemeris(plan, prepared, ephemeris);
  out << "  outliers rejected: " << prepared.rejected_count << " beyond " << number_text(cmd.settings.clip_sigma)
      << " x robust sigma (" << fixed_text(prepared.robust_scatter, 3) << " in units of the errors), "
      << prepared.clip_rounds << " round(s)\n";
  if (!prepared.segments.empty()) {
    out << "  segments: " << prepared.segments.size() << ", zero points (removed before normalising):";
    for (const SegmentOffset& s : prepared.segments) {
      out << " " << s.name << ": ";
      // The factor is observed over corrected flux, so its magnitude offset is -2.5 log10(factor):
      // 1.02 gives about -0.0215 mag, negative for a segment that was observed too bright. Flux
      // input shows the plain factor.
      if (plan.settings.magnitudes)
        out << fixed_text(-2.5 * std::log10(s.factor), 4) << " mag";
      else
        out << "x" << fixed_text(s.factor, 5);
      out << " (" << s.points << " points);";
    }
    out << "\n";
  }
  out << "  model: Fourier order " << prepared.model.order() << " (lowest BIC), reduced chi^2 "
      << fixed_text(prepared.chi_square_reduced, 3) << "\n";
  out << "  maximum: flux " << number_text(prepared.max_flux);
  if (prepared.max_magnitude) out << " (magnitude " << fixed_text(*prepared.max_magnitude, 4) << ")";
  out << ", now 1\n";
  out << "  minima: depth " << fixed_text(prepared.depth_primary, 4) << " at phase 0, "
      << fixed_text(prepared.depth_secondary, 4) << " at phase " << fixed_text(prepared.phase_secondary, 3)
      << " (difference " << fixed_text(prepared.depth_primary - prepared.depth_secondary, 4) << " +- "
      << fixed_text(prepared.depth_difference_error, 4) << ")\n";
  out << "  largest phase gap: " << fixed_text(prepared.largest_phase_gap, 3) << " cycles\n";
  if (cmd.settings.bins > 0)
    out << "  binned: " << prepared.curve.size() << " bins of " << cmd.settings.bins << " kept, "
        << prepared.bins_dropped << " dropped (fewer than " << kMinBinPoints << " points)\n";
  out << "  wrote " << (cmd.star_dir / "Input_Data" / (cmd.band + ".csv")).string() << " (" << prepared.curve.size()
      << " rows)";
  if (cmd.plot) out << ", " << (cmd.star_dir / ("prepare_" + cmd.band + ".png")).string();
  if (listed) out << ", bandpass.txt";
  for (const std::string& f : started) out << ", " << f;
  out << ", " << kEphemerisFile << "\n" << std::flush;
  // Standard output was flushed just above, so the report comes out ahead of the warnings when
  // both streams share a terminal. Warnings leave the exit status at 0.
  for (const std::string& w : warnings) std::cerr << "warning: " << cmd.band << ": " << w << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args;
  // Starts at 1 to pass over the program's name. The views point into argv, which lasts as long as
  // the program.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Every error, a bad option included, is printed alone (the messages point to --help), status 1.
  return cbfit::command_line::run_main({"cbfit-prepare", ""}, std::cerr, [&] { return run(args); });
}
