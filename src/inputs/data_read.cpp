/*
 * Loads a folder of light-curve tables into parallel lists of curves and band names. DataRead
 * reads the settings and the band order first, lists the folder, lets order_files fix the
 * sequence, then reads each table in that sequence. band_name_of links the two sources: it cuts a
 * file name down to the name that is looked up in the band order. A table that cannot be used
 * throws InputError, so no partial set is returned.
 */
#include "inputs/data_read.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <numeric>
#include <sstream>
#include <tuple>

#include "inputs/csv_table.h"
#include "inputs/settings.h"
#include "inputs/utf8.h"
#include "util/errors.h"

namespace cbfit {

std::string band_name_of(std::string_view file_name) {
  // Four characters, not bytes: in a UTF-8 name a character is a lead byte and its continuation
  // bytes. A name that is not valid UTF-8 counts one character per byte.
  std::size_t end = file_name.size();
  const bool utf8 = !first_invalid_utf8(file_name);
  for (int dropped = 0; dropped < 4 && end > 0; ++dropped) {
    // In "ab€.tx" the characters x, t, . and the three-byte € go, leaving "ab". Names of up to
    // four characters become empty.
    --end;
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
  for (std::size_t i = 0; i < listing.size(); ++i) band_to_file[band_name_of(listing[i])] = i;

  std::vector<std::string> ordered;
  std::vector<bool> placed(listing.size(), false);
  // With files V.csv, B.csv, R.csv and the order R, V the result is R.csv, V.csv, B.csv. Bands
  // without a file are passed over; files left unplaced, also those replaced in the map, follow in
  // listing order.
  for (const std::string& band : bandpass_order) {
    const auto it = band_to_file.find(band);
    if (it == band_to_file.end()) continue;
    ordered.push_back(listing[it->second]);
    placed[it->second] = true;
  }
  for (std::size_t i = 0; i < listing.size(); ++i)
    if (!placed[i]) ordered.push_back(listing[i]);
  return ordered;
}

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
  const double p = phase - 0.5;
  // Subtracting the floor wraps negative values: 0.2 becomes -0.3 and then 0.7, while 0.75 becomes
  // 0.25.
  return p - std::floor(p);
}

LightCurve read_light_curve(const std::filesystem::path& path, bool phase_shift, double default_sigma) {
  const CsvTable table = CsvTable::read(path);
  const std::size_t phase_col = table.require_column("Phase");
  const std::size_t flux_col = table.require_column("Flux");
  const auto err_col = table.find_column("err");

  const std::size_t n = table.rows().size();
  struct Obs {
    double phase, flux, err;
  };
  std::vector<Obs> rows;
  rows.reserve(n);
  for (std::size_t r = 0; r < n; ++r) {
    Obs o{table.number(r, phase_col), table.number(r, flux_col), default_sigma};
    if (err_col) {
      o.err = table.number(r, *err_col);
      if (o.err == 0.0)
        throw InputError(path.string() + ", line " + std::to_string(table.rows()[r].line) +
                         ", column \"err\": an uncertainty of zero leaves the likelihood undefined");
    }
    // Must come before the sort, since the shift changes the order: 0.2 and 0.6 become 0.7 and
    // 0.1.
    if (phase_shift) o.phase = shift_phase(o.phase);
    rows.push_back(o);
  }
  // Flux and err break ties in phase, so the curve does not depend on the order of rows in the
  // file.
  std::sort(rows.begin(), rows.end(), [](const Obs& a, const Obs& b) {
    return std::tie(a.phase, a.flux, a.err) < std::tie(b.phase, b.flux, b.err);
  });
  LightCurve lc;
  lc.phase.reserve(n);
  lc.flux.reserve(n);
  lc.err.reserve(n);
  for (const Obs& o : rows) {
    lc.phase.push_back(o.phase);
    lc.flux.push_back(o.flux);
    lc.err.push_back(o.err);
  }
  return lc;
}

namespace {

std::vector<std::string> read_bandpass_order(const std::filesystem::path& path, std::ostream& console) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  // Just a file known to be absent is excused, and the empty list then makes order_files sort by
  // name. If the query itself fails, the attempt to open the file below decides.
  if (!exists && !ec) {
    console << kBandpassMissingWarning << '\n' << std::flush;
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  // Opening a folder can succeed on Linux, so it is tested for separately.
  if (!in || std::filesystem::is_directory(path, ec))
    throw InputError(path.string() + ": cannot read the band-order file");
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw InputError(path.string() + ": cannot read the band-order file");
  return parse_bandpass(buffer.str(), path.string());
}

std::vector<std::string> list_tables(const std::string& location) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(location, ec))
    throw InputError(location + ": the light-curve folder does not exist or is not a folder");
  std::vector<std::string> names;
  for (fs::directory_iterator it(location, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate code, so that a failed type query does not end the loop, which stops on ec; such
    // an entry is kept as a table.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    names.push_back(it->path().filename().string());
  }
  if (ec) throw InputError(location + ": cannot list the light-curve folder (" + ec.message() + ")");
  return names;
}

}  // namespace

LightCurveSet DataRead(const std::string& location, const DataReadFiles& files, std::ostream* console) {
  const nlohmann::json settings = read_settings(files.settings);
  const bool phase_shift = setting_phase_shift(settings);
  const double default_sigma = setting_default_sigma(settings);

  const std::vector<std::string> bandpass_order = read_bandpass_order(files.bandpass, console ? *console : std::cout);
  const std::vector<std::string> ordered = order_files(list_tables(location), bandpass_order);

  LightCurveSet set;
  set.data_list.reserve(ordered.size());
  set.band_list.reserve(ordered.size());
  for (const std::string& name : ordered) {
    // Both lists grow together: index i stands for the same file in each.
    set.data_list.push_back(read_light_curve(location + "/" + name, phase_shift, default_sigma));
    set.band_list.push_back(band_name_of(name));
  }
  return set;
}

}  // namespace cbfit
