/*
 * Turns command-level choices into the files of a star's run folder and reads the raw time series
 * that precedes them. Data passes one way: read_time_series checks the rows, the prepared curve
 * then goes out as a band table and a figure, and the starting files and band list complete the
 * folder. The functions share no state and call none of each other; the folder itself is what
 * links them. Input problems are thrown as InputError with the file or option in the message. The
 * starting files are never overwritten, while the band table is written afresh on each call.
 */
#include "prepare/star_files.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "inputs/csv_table.h"
#include "plotting/lc_figure.h"
#include "util/number_text.h"
#include "util/text_files.h"
#include "util/errors.h"

namespace cbfit::prepare {

TimeSeries read_time_series(const std::filesystem::path& path, const ColumnNames& columns) {
  const CsvTable table = CsvTable::read(path);
  const std::size_t time_col = table.require_column(columns.time);
  const std::size_t value_col = table.require_column(columns.value);
  const std::size_t err_col = table.require_column(columns.err);
  TimeSeries series;
  series.source = path.string();
  const std::size_t n = table.rows().size();
  series.time.reserve(n);
  series.value.reserve(n);
  series.err.reserve(n);
  for (std::size_t r = 0; r < n; ++r) {
    series.time.push_back(table.number(r, time_col));
    series.value.push_back(table.number(r, value_col));
    const double err = table.number(r, err_col);
    // Written as a negation so that a NaN error is refused too; `err <= 0.0` would be false for
    // NaN and let it through.
    if (!(err > 0.0))
      throw InputError(series.source + ": line " + std::to_string(table.rows()[r].line) + ", column \"" + columns.err +
                       "\": the error must be positive");
    series.err.push_back(err);
    // The file's own line number stays beside the row, because it need not follow from the row
    // index.
    series.line.push_back(table.rows()[r].line);
  }
  return series;
}

void require_band_models(std::string_view band, const std::filesystem::path& model_dir) {
  // Both models must be present; the first one missing ends the check and is the file named in the
  // message.
  for (const char* suffix : {"_lc.onnx", "_pblum.onnx"}) {
    const std::filesystem::path file = model_dir / (std::string(band) + suffix);
    if (!std::filesystem::is_regular_file(file))
      throw InputError("option --band: no model for the band \"" + std::string(band) + "\" (" + file.string() +
                       " does not exist); the bands with models are those of " + model_dir.string());
  }
}

void write_band_table(const LightCurve& curve, const std::filesystem::path& star_dir, std::string_view band) {
  const std::filesystem::path folder = star_dir / "Input_Data";
  // With the error_code overload a folder that already exists is no error, and a real failure
  // becomes an OutputError instead of a filesystem_error.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw OutputError(folder.string() + ": cannot create the folder (" + ec.message() + ")");
  std::string text = "Phase,Flux,err\n";
  for (std::size_t i = 0; i < curve.size(); ++i) {
    append_number(text, curve.phase[i]);
    text += ',';
    append_number(text, curve.flux[i]);
    text += ',';
    append_number(text, curve.err[i]);
    text += '\n';
  }
  write_text_file(folder / (std::string(band) + ".csv"), text);
}

void draw_prepared_curve(const PreparedCurve& prepared, const std::filesystem::path& star_dir, std::string_view band) {
  PlotSeries kept{SeriesKind::points_with_errors, Panel::upper, {}, {}, {}, "black", std::string(band) + " kept"};
  PlotSeries rejected{SeriesKind::points, Panel::upper, {}, {}, {}, "red", "rejected"};
  PlotSeries residual{SeriesKind::points, Panel::lower, {}, {}, {}, "black", ""};
  PlotSeries rejected_residual{SeriesKind::points, Panel::lower, {}, {}, {}, "red", ""};
  for (std::size_t i = 0; i < prepared.phase.size(); ++i) {
    const double p = prepared.phase[i], f = prepared.flux[i];
    // Each point feeds two series, its flux in the upper panel and its residual in the lower. Only
    // kept points carry an error, since `rejected` is drawn as plain points.
    PlotSeries& target = prepared.rejected[i] ? rejected : kept;
    target.x.push_back(p);
    target.y.push_back(f);
    if (!prepared.rejected[i]) target.err.push_back(prepared.err[i]);
    PlotSeries& res = prepared.rejected[i] ? rejected_residual : residual;
    res.x.push_back(p);
    res.y.push_back(f - prepared.model(p));
  }
  PlotSeries model{SeriesKind::line, Panel::upper, {}, {}, {}, "royalblue", "Fourier model"};
  // The inclusive bound gives 401 points, 0.0025 apart, so the line reaches phase 1 instead of
  // stopping at 0.9975.
  for (int i = 0; i <= 400; ++i) {
    const double p = static_cast<double>(i) / 400.0;
    model.x.push_back(p);
    model.y.push_back(prepared.model(p));
  }
  std::vector<PlotSeries> series{std::move(kept), std::move(model), std::move(residual)};
  // Both rejected series fill together, so one test serves for both and a curve without rejections
  // gets no empty series.
  if (!rejected.x.empty()) {
    series.push_back(std::move(rejected));
    series.push_back(std::move(rejected_residual));
  }
  draw_lc_figure(series, star_dir / ("prepare_" + std::string(band) + ".png"), 3);
}

std::vector<std::string> write_starting_files(const std::filesystem::path& star_dir, const StartingRun& run) {
  // Checked before anything is written, so a bad option leaves the folder untouched. The negation
  // refuses NaN as well. Entry 1 of kValidityBox has to be t1 here, whereas the loops below find
  // it by name.
  if (run.t1 && !(*run.t1 >= kValidityBox[1].low && *run.t1 <= kValidityBox[1].high))
    throw InputError("option --t1: " + number_text(*run.t1) + " K lies outside the models' range " +
                     number_text(kValidityBox[1].low) + "-" + number_text(kValidityBox[1].high) + " K");
  std::vector<std::string> written;
  const std::filesystem::path settings_file = star_dir / "data.json";
  // Each of the two files is tested on its own: one that exists keeps its contents, whatever `run`
  // holds, while the other may still be created.
  if (!std::filesystem::exists(settings_file)) {
    nlohmann::ordered_json settings;
    settings["phase_shift"] = false;
    for (const ParameterBound& edge : kValidityBox) {
      // A fixed parameter gets no range here; its value goes into Par_input.csv instead.
      const bool fixed = edge.name == "colat" || (edge.name == "t1" && run.t1);
      if (!fixed) settings[std::string(edge.name)] = {edge.low, edge.high};
    }
    settings["MCMC1_nwalkers"] = run.walkers1;
    settings["MCMC1_run_times"] = run.steps1;
    settings["MCMC2_nwalkers"] = run.walkers2;
    settings["MCMC2_run_times"] = run.steps2;
    if (run.threads) settings["threads"] = *run.threads;
    write_text_file(settings_file, settings.dump(2) + "\n");
    written.push_back("data.json");
  }
  const std::filesystem::path start_file = star_dir / "Par_input.csv";
  if (!std::filesystem::exists(start_file)) {
    std::string header, values;
    for (const ParameterBound& edge : kValidityBox) {
      header += std::string(header.empty() ? "" : ",") + std::string(edge.name);
      // The parameters left at -1 are those given a range above. With t1 = 6000, the t1 column
      // holds 6000 and data.json has no "t1" key.
      double v = -1.0;
      if (edge.name == "colat") v = 90.0;
      if (edge.name == "t1" && run.t1) v = *run.t1;
      values += (values.empty() ? "" : ",") + number_text(v);
    }
    write_text_file(start_file, header + "\n" + values + "\n");
    written.push_back("Par_input.csv");
  }
  return written;
}

bool list_band(const std::filesystem::path& star_dir, std::string_view band) {
  const std::filesystem::path file = star_dir / "bandpass.txt";
  std::string text;
  if (std::filesystem::exists(file)) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw InputError(file.string() + ": cannot be read");
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // Trimming the carriage return lets a file with Windows line ends match: "V\r" compares as
      // "V". A blank line gives npos and is skipped before substr is reached.
      const auto first = line.find_first_not_of(" \t\r");
      const auto last = line.find_last_not_of(" \t\r");
      if (first != std::string::npos && line.substr(first, last - first + 1) == band) return false;
    }
  }
  // Without this, adding "R" to a file ending in "V" with no newline would produce the single line
  // "VR".
  if (!text.empty() && text.back() != '\n') text += '\n';
  write_text_file(file, text + std::string(band) + "\n");
  return true;
}

}  // namespace cbfit::prepare
