#include "inputs/light_curve_loader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <map>
#include <numeric>
#include <optional>
#include <tuple>
#include <utility>

#include "inputs/csv_table.h"
#include "inputs/input_file.h"
#include "inputs/settings.h"
#include "inputs/utf8.h"
#include "util/errors.h"
#include "util/file_kind.h"

namespace cbfit {

std::string band_name_of(std::string_view file_name) {
  // Four characters, not bytes: in a UTF-8 name a character is a lead byte and its continuation
  // bytes. A name that is not valid UTF-8 counts one character per byte.
  std::size_t end = file_name.size();
  const bool utf8 = !first_invalid_utf8(file_name);
  // "V.csv" gives "V"; a name of four characters or fewer gives an empty band name.
  for (int dropped = 0; dropped < 4 && end > 0; ++dropped) {
    --end;
    // Continuation bytes have the form 10xxxxxx, so this steps back to the lead byte and the cut
    // never splits a character.
    if (utf8)
      while (end > 0 && (static_cast<unsigned char>(file_name[end]) & 0xC0) == 0x80) --end;
  }
  return std::string(file_name.substr(0, end));
}

std::vector<std::string> order_files(const std::vector<std::string>& listing,
                                     const std::vector<std::string>& bandpass_order) {
  if (bandpass_order.empty()) {
    std::vector<std::string> sorted = listing;
    // std::string compares bytes as unsigned char; for UTF-8 that is code-point order.
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
  std::map<std::string, std::size_t> band_to_file;  // later files in the listing win
  // "V.csv" and "V.dat" share the band name "V": the one listed later takes the band's place in
  // the order, and the other joins the leftovers below.
  for (std::size_t i = 0; i < listing.size(); ++i) band_to_file[band_name_of(listing[i])] = i;

  std::vector<std::string> ordered;
  std::vector<bool> placed(listing.size(), false);
  for (const std::string& band : bandpass_order) {
    const auto it = band_to_file.find(band);
    // A band that is named but has no file is passed over without an error.
    if (it == band_to_file.end()) continue;
    ordered.push_back(listing[it->second]);
    placed[it->second] = true;
  }
  // Files whose band is not named follow in the order of the listing, which is not sorted on this
  // path.
  for (std::size_t i = 0; i < listing.size(); ++i)
    if (!placed[i]) ordered.push_back(listing[i]);
  return ordered;
}

// A text of blank lines gives an empty list, which order_files treats as no order at all and sorts
// by file name.
std::vector<std::string> parse_bandpass(std::string_view text, const std::string& source) {
  if (auto bad = first_invalid_utf8(text))
    throw InputError(source + ": not valid UTF-8 (byte offset " + std::to_string(*bad) + ")");
  std::vector<std::string> names;
  for (std::string_view line : split_lines(text)) {
    line = strip_unicode_space(line);
    if (!line.empty()) names.emplace_back(line);
  }
  return names;
}

double shift_phase(double phase) noexcept {
  // 0.75 gives 0.25, and 0.25 gives -0.25 - (-1) = 0.75. For a phase just below 0.5 the
  // subtraction can round to exactly 1.0, which the range test in read_light_curve still accepts.
  const double p = phase - 0.5;
  return p - std::floor(p);
}

namespace {

// An upper bound of the table's rows, for reserving the columns once: its line breaks plus one.
std::size_t count_lines(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  InputFile file(path, max_bytes);
  std::vector<char> buffer(std::size_t{1} << 20);
  std::size_t lines = 1;
  for (std::size_t n; (n = file.read(buffer)) > 0;)
    lines +=
        static_cast<std::size_t>(std::count(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n), '\n'));
  return lines;
}

// Puts the rows in ascending order of (phase, flux, err), column by column through one
// permutation, so that sorting needs little memory beyond the columns themselves.
void sort_rows(LightCurve& lc) {
  const std::size_t n = lc.size();
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  std::sort(order.begin(), order.end(), [&lc](std::uint32_t a, std::uint32_t b) {
    // Rows that tie in all three values are interchangeable, so the unstable sort still gives one
    // definite result.
    return std::tie(lc.phase[a], lc.flux[a], lc.err[a]) < std::tie(lc.phase[b], lc.flux[b], lc.err[b]);
  });
  std::vector<double> scratch(n);
  for (std::vector<double>* column : {&lc.phase, &lc.flux, &lc.err}) {
    // order[i] is the old index of the row that belongs at place i: phases 0.3, 0.5, 0.1 give the
    // order 2, 0, 1 and so 0.1, 0.3, 0.5.
    for (std::size_t i = 0; i < n; ++i) scratch[i] = (*column)[order[i]];
    // The swap leaves the old column in scratch, where the next pass overwrites it, so one spare
    // column serves all three.
    column->swap(scratch);
  }
}

}  // namespace

LightCurve read_light_curve(const std::filesystem::path& path, bool phase_shift, double default_sigma) {
  const std::string source = path.string();
  // The rows are numbered with 32 bits when sorted; the size limit keeps every table far below.
  const std::size_t capacity = count_lines(path, kMaxTableBytes);
  LightCurve lc;
  lc.phase.reserve(capacity);
  lc.flux.reserve(capacity);
  lc.err.reserve(capacity);

  std::vector<std::string> header;
  std::size_t phase_col = 0, flux_col = 0;
  std::optional<std::size_t> err_col;
  const auto column = [&header](std::string_view name) -> std::optional<std::size_t> {
    const auto it = std::find(header.begin(), header.end(), name);
    if (it == header.end()) return std::nullopt;
    return static_cast<std::size_t>(it - header.begin());
  };
  for_each_csv_record(path, kMaxTableBytes, [&](CsvTable::Row& record) {
    if (header.empty()) {
      header = std::move(record.fields);
      for (const auto& [name, index] : {std::pair<std::string_view, std::size_t*>{"Phase", &phase_col},
                                        std::pair<std::string_view, std::size_t*>{"Flux", &flux_col}}) {
        const auto found = column(name);
        if (!found) throw InputError(source + ": the required column \"" + std::string(name) + "\" is missing");
        *index = *found;
      }
      err_col = column("err");
      return;
    }
    const auto where = [&](std::string_view name) { return error_place(source, record.line, name); };
    double phase = cell_number(record, phase_col, "Phase", source);
    const double flux = cell_number(record, flux_col, "Flux", source);
    double err = default_sigma;
    if (err_col) {
      err = cell_number(record, *err_col, "err", source);
      if (!(err > 0.0))
        throw InputError(where("err") + ": the uncertainty " + record.fields[*err_col] +
                         " is not positive, which leaves the likelihood undefined");
    }
    if (phase_shift) phase = shift_phase(phase);
    if (!(phase >= 0.0 && phase <= 1.0))
      throw InputError(where("Phase") + ": the phase " + record.fields[phase_col] +
                       (phase_shift ? " lies outside [0, 1] after the half-cycle shift" : " lies outside [0, 1]"));
    lc.phase.push_back(phase);
    lc.flux.push_back(flux);
    lc.err.push_back(err);
  });
  if (header.empty()) throw InputError(source + ": the table is empty (no header row)");
  sort_rows(lc);
  return lc;
}

namespace {

std::vector<std::string> read_bandpass_order(const std::filesystem::path& path, std::ostream& console) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  // Only a definite absence gives the warning. If the check itself fails, ec is set and the
  // reading below reports the trouble as an error.
  if (!exists && !ec) {
    console << kBandpassMissingWarning << '\n' << std::flush;
    return {};
  }
  // Only a regular file of sane size is read (a device or FIFO is named, never read or waited on).
  const std::string text = read_whole_file(path, "band-order file");
  return parse_bandpass(text, path.string());
}

std::vector<std::string> list_tables(const std::string& location) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(location, ec))
    throw InputError(location + ": the light-curve folder does not exist or is not a folder");
  std::vector<std::string> names;
  for (fs::directory_iterator it(location, ec), end; !ec && it != end; it.increment(ec)) {
    // Symbolic links are followed: a link to a table is a table, a link to a folder a folder.
    std::error_code type_ec;
    const fs::file_status status = it->status(type_ec);
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status))
      throw InputError(it->path().string() + ": not a light-curve table: it " + file_kind_text(it->path()) +
                       "; only regular files (or links to them) may lie in " + location);
    names.push_back(it->path().filename().string());
  }
  if (ec) throw InputError(location + ": cannot list the light-curve folder (" + ec.message() + ")");
  if (names.empty()) throw InputError(location + ": the folder holds no light-curve table");
  // Two tables of one band (a table and its backup copy, say) would be fitted as two bands whose
  // output files and columns overwrite each other.
  std::sort(names.begin(), names.end());
  std::map<std::string, const std::string*> first_of_band;
  for (const std::string& name : names) {
    const auto [it, added] = first_of_band.emplace(band_name_of(name), &name);
    if (!added)
      throw InputError(location + "/" + *it->second + " and " + location + "/" + name + " both hold the band \"" +
                       it->first +
                       "\" (a band is its table's name less the last four characters); keep one of "
                       "them in " +
                       location);
  }
  return names;
}

}  // namespace

LightCurveSet load_light_curves(const std::string& location, const LightCurveFiles& files, std::ostream* console) {
  return load_light_curves(location, read_run_settings(files.settings), files, console);
}

LightCurveSet load_light_curves(const std::string& location, const RunSettings& settings, const LightCurveFiles& files,
                                std::ostream* console) {
  const bool phase_shift = settings.phase_shift;
  const double default_sigma = settings.default_sigma;

  const std::vector<std::string> bandpass_order = read_bandpass_order(files.bandpass, console ? *console : std::cout);
  const std::vector<std::string> ordered = order_files(list_tables(location), bandpass_order);

  LightCurveSet set;
  set.curves.reserve(ordered.size());
  set.bands.reserve(ordered.size());
  for (const std::string& name : ordered) {
    set.curves.push_back(read_light_curve(location + "/" + name, phase_shift, default_sigma));
    if (settings.both_conventions)
      set.opposite_curves.push_back(read_light_curve(location + "/" + name, !phase_shift, default_sigma));
    set.bands.push_back(band_name_of(name));
  }
  return set;
}

}  // namespace cbfit
