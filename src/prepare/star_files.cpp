/*
 * Produces the per-band and starting files of a star's folder, plus the figure of the prepared
 * curve. The functions do not call one another and share no state beyond the folder layout and the
 * validity box, which supplies both the parameter ranges and the column order of the starting
 * values. Band tables and figures are written on each call, whereas starting files are left alone
 * when they exist and the band list only grows. Failures surface as exceptions.
 */
#include "prepare/star_files.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "inputs/csv_table.h"
#include "inputs/input_file.h"
#include "plotting/lc_figure.h"
#include "prepare/output_files.h"
#include "util/errors.h"
#include "util/number_text.h"
#include "util/text_files.h"

namespace cbfit::prepare {

void require_band_models(std::string_view band, const std::filesystem::path& model_dir) {
  // Both files must be regular files; the first one absent ends the check, so the message names
  // just that one.
  for (const char* suffix : {"_lc.onnx", "_pblum.onnx"}) {
    const std::filesystem::path file = model_dir / (std::string(band) + suffix);
    if (!std::filesystem::is_regular_file(file))
      throw InputError("option --band: no model for the band \"" + std::string(band) + "\" (" + file.string() +
                       " does not exist); the bands with models are those of " + model_dir.string());
  }
}

void write_band_table(const LightCurve& curve, const std::filesystem::path& star_dir, std::string_view band) {
  const std::filesystem::path folder = star_dir / "Input_Data";
  std::error_code ec;
  // The error_code form succeeds quietly when the folder already exists, and a real failure is
  // reported as an OutputError with the path rather than as a filesystem exception.
  std::filesystem::create_directories(folder, ec);
  if (ec) throw OutputError(folder.string() + ": cannot create the folder (" + ec.message() + ")");
  std::string text;
  // Three numbers per row, each with its separator, fit in 26 characters, so the string should not
  // need to grow while rows are appended.
  text.reserve(16 + curve.size() * 3 * 26);  // shortest round-trip doubles: at most 24 characters
  text = "Phase,Flux,err\n";
  for (std::size_t i = 0; i < curve.size(); ++i) {
    append_number(text, curve.phase[i]);
    text += ',';
    append_number(text, curve.flux[i]);
    text += ',';
    append_number(text, curve.err[i]);
    text += '\n';
  }
  // The table is built whole in memory and handed over in one call, after every number has been
  // formatted.
  write_output(folder / (std::string(band) + ".csv"), text);
}

void draw_prepared_curve(const PreparedCurve& prepared, const std::filesystem::path& star_dir, std::string_view band,
                         std::string_view star) {
  // Kept points by segment (one colour each), rejected points in red; points within 0.2 cycles
  // of an edge drawn again one cycle over, so that -0.2 .. 1.2 is covered as in lc.png.
  static constexpr std::array<const char*, 8> kSegmentColors{"black", "darkorange", "forestgreen", "purple",
                                                             "brown", "teal",       "olive",       "steelblue"};
  // At least one group exists even when the curve has no segments, so index 0 is valid for the
  // points below.
  const std::size_t segment_count = std::max<std::size_t>(1, prepared.segments.size());
  // Error bars up to 5000 kept points; beyond, they merge into a band and only cost time (the
  // residual panel shows the scatter).
  const std::size_t kept_count = prepared.phase.size() - prepared.rejected_count;
  const bool bars = kept_count <= 5000;
  // Beyond 200,000 kept points every stride-th is drawn (all rejected ones are): the page holds
  // no more detail, and drawing the rest would take seconds.
  const std::size_t stride = (kept_count + 199999) / 200000;
  // These two lists run in parallel: entry s of each belongs to segment s, one for the upper panel
  // and one for the residuals.
  std::vector<PlotSeries> kept_by_segment, residual_by_segment;
  for (std::size_t s = 0; s < segment_count; ++s) {
    std::string label = std::string(band) + " kept";
    if (!prepared.segments.empty()) {
      // The zero point as the report gives it: in magnitudes for magnitudes, else a flux factor.
      const double factor = prepared.segments[s].factor;
      // The sign follows the logarithm: a factor of 0.9 gives +0.1144 mag and 1.1 gives -0.1035
      // mag. The plus is added by hand for factors that yield a positive offset. Flux input shows
      // the factor itself, as in x0.9000.
      const std::string offset = prepared.max_magnitude
                                     ? (factor <= 1.0 ? "+" : "") + fixed_text(-2.5 * std::log10(factor), 4) + " mag"
                                     : "x" + fixed_text(factor, 4);
      // Colours repeat from the ninth segment on, so a label there would no longer identify a
      // segment and is left empty.
      label = s < 8 ? "segment " + prepared.segments[s].name + " (" + offset + ")" : "";
    }
    const char* color = kSegmentColors[s % kSegmentColors.size()];
    kept_by_segment.push_back(
        {bars ? SeriesKind::points_with_errors : SeriesKind::points, Panel::upper, {}, {}, {}, color, label});
    residual_by_segment.push_back({SeriesKind::points, Panel::lower, {}, {}, {}, color, ""});
  }
  PlotSeries rejected{SeriesKind::points, Panel::upper, {}, {}, {}, "red", "rejected"};
  PlotSeries rejected_residual{SeriesKind::points, Panel::lower, {}, {}, {}, "red", ""};
  // Starting from an inverted infinite range lets the first kept point set both ends, and leaves
  // lo infinite if there is none.
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  std::size_t kept_seen = 0;
  for (std::size_t i = 0; i < prepared.phase.size(); ++i) {
    // The counter advances for kept points only, so rejected ones are neither skipped nor counted.
    // With 450,000 kept points stride is 3 and 150,000 are drawn. Testing stride > 1 first also
    // avoids a modulo by zero, since stride is 0 when nothing was kept.
    if (!prepared.rejected[i] && stride > 1 && kept_seen++ % stride != 0) continue;
    const double p = prepared.phase[i], f = prepared.flux[i];
    const double r = f - prepared.model(p);
    const std::size_t s = prepared.segment.empty() || prepared.segments.empty() ? 0 : prepared.segment[i];
    PlotSeries& target = prepared.rejected[i] ? rejected : kept_by_segment[s];
    PlotSeries& res = prepared.rejected[i] ? rejected_residual : residual_by_segment[s];
    // Rejected points stay out of the range, as one far outlier would flatten the residuals of the
    // rest.
    if (!prepared.rejected[i]) {
      lo = std::min(lo, r - prepared.err[i]);
      hi = std::max(hi, r + prepared.err[i]);
    }
    // A phase of 0.9 is drawn at 0.9 and again at -0.1, one of 0.1 at 0.1 and 1.1, and one of 0.5
    // only once.
    for (const double shift : {0.0, 1.0, -1.0}) {
      const double x = p + shift;
      if (x < -0.2 || x > 1.2) continue;
      target.x.push_back(x);
      target.y.push_back(f);
      // Errors are stored for kept points only, because the rejected series is drawn without bars.
      // For kept points err must stay as long as x and y.
      if (!prepared.rejected[i]) target.err.push_back(prepared.err[i]);
      res.x.push_back(x);
      res.y.push_back(r);
    }
  }
  PlotSeries model{SeriesKind::line, Panel::upper, {}, {}, {}, "royalblue", "Fourier model"};
  // 701 samples, 0.002 cycles apart, cover both ends of the plotted range.
  for (int i = 0; i <= 700; ++i) {
    const double p = -0.2 + 1.4 * static_cast<double>(i) / 700.0;
    model.x.push_back(p);
    model.y.push_back(prepared.model(p));
  }
  // The series are moved out of their lists here, so those lists must not be used afterwards. The
  // rejected pair joins only when a rejected point was drawn, which keeps an empty entry out of
  // the figure.
  std::vector<PlotSeries> series;
  for (auto& k : kept_by_segment) series.push_back(std::move(k));
  series.push_back(std::move(model));
  for (auto& r : residual_by_segment) series.push_back(std::move(r));
  if (!rejected.x.empty()) {
    series.push_back(std::move(rejected));
    series.push_back(std::move(rejected_residual));
  }
  LcFigureExtras extras;
  // Without kept points, or with no spread, no range is passed on. Otherwise 5 percent is added at
  // each end: -0.01 to 0.01 becomes -0.011 to 0.011.
  if (std::isfinite(lo) && hi > lo) {
    const double margin = 0.05 * (hi - lo);
    extras.lower_y_range = std::pair{lo - margin, hi + margin};
  }
  // The counts are those of the whole curve, even when only a part of the kept points is drawn.
  extras.title = std::string(star) + "   " + std::string(band) + "   P = " + number_text(prepared.period) +
                 "   T0 = " + fixed_text(prepared.epoch, 6) + "   kept " +
                 std::to_string(prepared.phase.size() - prepared.rejected_count) + ", rejected " +
                 std::to_string(prepared.rejected_count) +
                 "   reduced \u03c7\u00b2 = " + fixed_text(prepared.chi_square_reduced, 2) +
                 (stride > 1 ? "   (1 in " + std::to_string(stride) + " kept points drawn)" : "");
  const std::filesystem::path png = star_dir / ("prepare_" + std::string(band) + ".png");
  unlink_if_link(png);
  draw_lc_figure(series, png, extras);
}

namespace {

// A seed below 2^53 from the system's entropy source.
std::uint64_t drawn_seed() {
  std::random_device source;
  // Two 32-bit draws are joined and then masked to 53 bits, so all of low and the bottom 21 bits
  // of high survive.
  const std::uint64_t high = source(), low = source();
  return ((high << 32) ^ low) & ((std::uint64_t{1} << 53) - 1);
}

}  // namespace

std::vector<std::string> write_starting_files(const std::filesystem::path& star_dir, const StartingRun& run) {
  // This check comes before any writing, so a bad t1 leaves the folder untouched; the negated form
  // refuses NaN too. It relies on index 1 of the box being t1, while the loops below match by
  // name, so a reordering of the box must keep the two in step.
  if (run.t1 && !(*run.t1 >= kValidityBox[1].low && *run.t1 <= kValidityBox[1].high))
    throw InputError("option --t1: " + number_text(*run.t1) + " K lies outside the models' range " +
                     number_text(kValidityBox[1].low) + "-" + number_text(kValidityBox[1].high) + " K");
  std::vector<std::string> written;
  const std::filesystem::path settings_file = star_dir / "data.json";
  std::error_code ec;
  // A link at the name (even a dangling one) is no file of the folder: it is replaced.
  if (!std::filesystem::exists(std::filesystem::status(settings_file, ec))) {
    // The ordered variant keeps the keys in the order they are inserted here.
    nlohmann::ordered_json settings;
    settings["phase_shift"] = false;
    for (const ParameterBound& edge : kValidityBox) {
      // A fixed parameter gets no range in the settings; its value appears in Par_input.csv
      // instead.
      const bool fixed = edge.name == "colat" || (edge.name == "t1" && run.t1);
      if (!fixed) settings[std::string(edge.name)] = {edge.low, edge.high};
    }
    settings["MCMC1_nwalkers"] = run.walkers1;
    settings["MCMC1_run_times"] = run.steps1;
    settings["MCMC2_nwalkers"] = run.walkers2;
    settings["MCMC2_run_times"] = run.steps2;
    if (run.threads) settings["threads"] = *run.threads;
    settings["posterior"] = "full";
    settings["seed"] = run.seed ? *run.seed : drawn_seed();
    settings["both_conventions"] = true;
    settings["phase_offset"] = {-0.02, 0.02};
    settings["error_scale"] = {0.5, 5};
    write_output(settings_file, settings.dump(2) + "\n");
    written.push_back("data.json");
  }
  // Each file is tested by itself, so a folder with only one of them keeps it and receives the
  // other.
  const std::filesystem::path start_file = star_dir / "Par_input.csv";
  if (!std::filesystem::exists(std::filesystem::status(start_file, ec))) {
    std::string header, values;
    for (const ParameterBound& edge : kValidityBox) {
      header += std::string(header.empty() ? "" : ",") + std::string(edge.name);
      // The value stays -1 for the parameters that are given a range above. Header and values are
      // built in the same pass over the box, so their columns line up.
      double v = -1.0;
      if (edge.name == "colat") v = 90.0;
      if (edge.name == "t1" && run.t1) v = *run.t1;
      values += (values.empty() ? "" : ",") + number_text(v);
    }
    write_output(start_file, header + "\n" + values + "\n");
    written.push_back("Par_input.csv");
  }
  return written;
}

// Reads the whole list, compares line by line, and rewrites the file with the band at the end only
// when it was not found. A missing file counts as an empty list, so the first band V gives a file
// holding just that line.
bool list_band(const std::filesystem::path& star_dir, std::string_view band) {
  const std::filesystem::path file = star_dir / "bandpass.txt";
  std::string text;
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::status(file, ec))) {
    text = read_whole_file(file, "band list");  // refuses a FIFO instead of waiting on it
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const auto first = line.find_first_not_of(" \t\r");
      const auto last = line.find_last_not_of(" \t\r");
      // A blank line has no first character, and testing that first keeps substr from being called
      // with npos. Comparison is exact in case, after blanks and a trailing carriage return are
      // cut off.
      if (first != std::string::npos && line.substr(first, last - first + 1) == band) return false;
    }
  }
  // Without this a last line B lacking its newline would merge with an added V into BV.
  if (!text.empty() && text.back() != '\n') text += '\n';
  write_output(file, text + std::string(band) + "\n");
  return true;
}

}  // namespace cbfit::prepare
