#include "prepare/time_series_input.h"

#include <fitsio.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "inputs/csv_table.h"
#include "inputs/input_file.h"
#include "util/errors.h"
#include "util/number_text.h"

namespace cbfit::prepare {
namespace {

constexpr std::string_view kFormatsRead =
    "cbfit-prepare reads comma-separated tables with a header row and FITS binary tables (TESS and Kepler "
    "light curves)";

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An empty cell, or NaN / null in any case: a measurement the archive did not make.
bool is_missing(std::string_view cell) {
  const std::string t = lower(trimmed(cell));
  return t.empty() || t == "nan" || t == "+nan" || t == "-nan" || t == "null";
}

enum class Format { csv, fits };

// The format from the first bytes; InputError for the formats we know we do not read.
Format sniff(const std::filesystem::path& path) {
  InputFile file(path, kMaxTableBytes);
  std::array<char, 4096> buffer{};
  std::size_t got = 0;
  for (std::size_t n; got < buffer.size() && (n = file.read(std::span<char>(buffer.data() + got, buffer.size() - got))) > 0;)
    got += n;
  const std::string_view head(buffer.data(), got);
  if (head.starts_with("SIMPLE  =")) return Format::fits;
  auto refuse = [&](std::string_view what) {
    throw InputError(path.string() + ": this is " + std::string(what) + ", which is not read; " + std::string(kFormatsRead) +
                     " (convert it to one of them)");
  };
  if (head.starts_with("# %ECSV")) refuse("an ECSV table");
  if (head.starts_with("\x89HDF")) refuse("an HDF5 file");
  if (head.starts_with("\x1f\x8b")) refuse("a gzip-compressed file");
  if (head.starts_with("PK\x03\x04")) refuse("a zip archive");
  std::string_view body = head;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  body = trimmed(body.substr(0, std::min<std::size_t>(body.size(), 64)));
  while (!body.empty() && (body.front() == '\n' || body.front() == '\r')) body.remove_prefix(1);
  if (body.starts_with("<?xml") || body.starts_with("<VOTABLE") || body.starts_with("<votable"))
    refuse("an XML file (VOTable?)");
  if (head.find('\0') != std::string_view::npos) refuse("a binary file of unknown format");
  return Format::csv;
}

// ---- CSV ----

ReadResult read_csv(const std::filesystem::path& path, const InputOptions& options) {
  ReadResult result;
  TimeSeries& series = result.series;
  ReadReport& report = result.report;
  series.source = path.string();
  series.time_system = options.time_system;
  report.format = "CSV";
  report.value_column = options.columns.value;
  report.err_column = options.columns.err;
  const std::string& source = series.source;

  std::vector<std::string> header;
  std::size_t time_col = 0, value_col = 0, err_col = 0;
  std::optional<std::size_t> filter_col, quality_col, segment_col;
  std::vector<std::size_t> suspect_filter_cols;                  // columns named like a filter column
  std::vector<std::set<std::string>> suspect_values;             // their values (a few)
  std::map<std::string, std::size_t> segment_index;
  std::set<std::string> filter_values_seen;
  bool first = true;
  auto find = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t c = 0; c < header.size(); ++c)
      if (header[c] == name) return c;
    return std::nullopt;
  };
  auto require = [&](const std::string& name, std::string_view what) {
    if (auto c = find(name)) return *c;
    std::string known;
    for (std::size_t c = 0; c < header.size() && c < 20; ++c) known += (c ? ", " : "") + std::string("\"") + header[c] + "\"";
    throw InputError(error_place(source, std::nullopt, name) + ": the " + std::string(what) +
                     " column is missing (the header has " + known + (header.size() > 20 ? ", ..." : "") + ")");
  };
  auto number_or_missing = [&](const CsvTable::Row& row, std::size_t col, const std::string& name,
                               bool& missing) -> double {
    if (col < row.fields.size() && is_missing(row.fields[col])) {
      if (!options.drop_missing)
        throw InputError(error_place(source, row.line, name) + ": \"" + std::string(trimmed(row.fields[col])) +
                         "\" is a missing measurement; pass --drop-missing to drop such rows and count them");
      missing = true;
      return 0.0;
    }
    return cell_number(row, col, name, source);
  };
  for_each_csv_record(path, kMaxTableBytes, [&](CsvTable::Row& row) {
    if (first) {
      first = false;
      header = std::move(row.fields);
      time_col = require(options.columns.time, "time");
      value_col = require(options.columns.value, "value");
      err_col = require(options.columns.err, "error");
      if (options.filter_column) filter_col = require(*options.filter_column, "filter");
      if (options.quality_column) quality_col = require(*options.quality_column, "quality");
      if (options.segment_column) segment_col = require(*options.segment_column, "segment");
      if (!options.filter_column)
        for (std::size_t c = 0; c < header.size(); ++c)
          if (looks_like_filter_column(header[c])) suspect_filter_cols.push_back(c);
      suspect_values.resize(suspect_filter_cols.size());
      return;
    }
    ++report.rows;
    for (std::size_t k = 0; k < suspect_filter_cols.size(); ++k)
      if (suspect_filter_cols[k] < row.fields.size() && suspect_values[k].size() < 8)
        suspect_values[k].insert(std::string(trimmed(row.fields[suspect_filter_cols[k]])));
    if (filter_col) {
      const std::string value = *filter_col < row.fields.size() ? std::string(trimmed(row.fields[*filter_col])) : "";
      if (value != *options.filter_value) {
        if (filter_values_seen.size() < 12) filter_values_seen.insert(value);
        ++report.other_filter;
        return;
      }
    }
    if (quality_col) {
      // Nonzero, or true (as Gaia's rejected_by_photometry writes it), is bad.
      const std::string text = *quality_col < row.fields.size() ? lower(trimmed(row.fields[*quality_col])) : "";
      const double flag = text == "true" ? 1.0 : text == "false" ? 0.0 : cell_number(row, *quality_col, *options.quality_column, source);
      if (flag != 0.0) {
        ++report.flagged;
        return;
      }
    }
    const double t = cell_number(row, time_col, options.columns.time, source);
    bool missing = false;
    const double v = number_or_missing(row, value_col, options.columns.value, missing);
    const double e = number_or_missing(row, err_col, options.columns.err, missing);
    if (missing) {
      ++report.missing;
      return;
    }
    if (!(e > 0.0))
      throw InputError(error_place(source, row.line, options.columns.err) + ": the error must be positive");
    series.time.push_back(t);
    series.value.push_back(v);
    series.err.push_back(e);
    series.line.push_back(row.line);
    if (segment_col) {
      const std::string name = *segment_col < row.fields.size() ? std::string(trimmed(row.fields[*segment_col])) : "";
      const auto [it, added] = segment_index.emplace(name, segment_index.size());
      if (added) series.segment_names.push_back(name);
      series.segment.push_back(it->second);
    }
  });
  if (first) throw InputError(source + ": the table has no header row");
  for (std::size_t k = 0; k < suspect_filter_cols.size(); ++k) {
    if (suspect_values[k].size() < 2) continue;
    std::string values;
    for (const std::string& v : suspect_values[k]) values += (values.empty() ? "" : ", ") + v;
    const std::string& name = header[suspect_filter_cols[k]];
    throw InputError(error_place(source, std::nullopt, name) + ": the table holds several filters (" + values +
                     "); take one band with --filter-column " + name + " --filter-value VALUE");
  }
  if (filter_col && series.time.empty() && report.flagged == 0 && report.missing == 0) {
    std::string values;
    for (const std::string& v : filter_values_seen) values += (values.empty() ? "\"" : ", \"") + v + "\"";
    throw InputError(error_place(source, std::nullopt, *options.filter_column) + ": no row has the filter value \"" +
                     *options.filter_value + "\" (option --filter-value); the column holds " +
                     (values.empty() ? std::string("no values") : values));
  }
  return result;
}

// ---- FITS ----

struct FitsCloser {
  void operator()(fitsfile* f) const noexcept {
    int status = 0;
    fits_close_file(f, &status);
  }
};
using FitsFile = std::unique_ptr<fitsfile, FitsCloser>;

[[noreturn]] void fits_fail(const std::string& source, std::string_view what, int status) {
  std::array<char, FLEN_STATUS> text{};
  fits_get_errstatus(status, text.data());
  fits_clear_errmsg();
  throw InputError(source + ": " + std::string(what) + " (CFITSIO: " + text.data() + ")");
}

std::optional<std::string> fits_key_text(fitsfile* f, const char* key) {
  std::array<char, FLEN_VALUE> value{};
  int status = 0;
  if (fits_read_key(f, TSTRING, key, value.data(), nullptr, &status) != 0) {
    fits_clear_errmsg();
    return std::nullopt;
  }
  return std::string(trimmed(value.data()));
}

std::optional<double> fits_key_number(fitsfile* f, const char* key) {
  double value = 0.0;
  int status = 0;
  if (fits_read_key(f, TDOUBLE, key, &value, nullptr, &status) != 0) {
    fits_clear_errmsg();
    return std::nullopt;
  }
  return value;
}

ReadResult read_fits(const std::filesystem::path& path, const InputOptions& options) {
  ReadResult result;
  TimeSeries& series = result.series;
  ReadReport& report = result.report;
  series.source = path.string();
  const std::string& source = series.source;
  if (options.filter_column) throw InputError("option --filter-column: a FITS light curve holds one band; it is not used");
  if (options.segment_column) throw InputError("option --segment-column: not read from FITS files; use --segment-gap");
  if (options.drop_missing) {
    // NaN rows of FITS files are dropped anyway.
  }
  fitsfile* raw = nullptr;
  int status = 0;
  // The disk-file opener takes the name literally (no CFITSIO filename syntax).
  if (fits_open_diskfile(&raw, path.c_str(), READONLY, &status) != 0) fits_fail(source, "cannot open the FITS file", status);
  const FitsFile file(raw);
  std::string hdu_name = "LIGHTCURVE";
  if (fits_movnam_hdu(raw, BINARY_TBL, const_cast<char*>("LIGHTCURVE"), 0, &status) != 0) {
    status = 0;
    fits_clear_errmsg();
    int count = 0;
    fits_get_num_hdus(raw, &count, &status);
    bool found = false;
    for (int h = 2; h <= count && !found; ++h) {
      int type = 0;
      if (fits_movabs_hdu(raw, h, &type, &status) != 0) fits_fail(source, "cannot read HDU " + std::to_string(h), status);
      found = type == BINARY_TBL;
      if (found) hdu_name = "HDU " + std::to_string(h);
    }
    if (!found) throw InputError(source + ": the FITS file has no binary table (no HDU \"LIGHTCURVE\")");
  }
  report.format = "FITS (" + hdu_name + ")";
  series.fluxes_only = true;
  long rows = 0;
  if (fits_get_num_rows(raw, &rows, &status) != 0) fits_fail(source, "cannot read the table size", status);
  report.rows = static_cast<std::size_t>(std::max(0L, rows));
  auto column = [&](const std::string& name) -> std::optional<int> {
    int col = 0;
    int s = 0;
    if (fits_get_colnum(raw, CASESEN, const_cast<char*>(name.c_str()), &col, &s) != 0) {
      fits_clear_errmsg();
      return std::nullopt;
    }
    return col;
  };
  auto require = [&](const std::string& name) {
    if (auto c = column(name)) return *c;
    throw InputError(error_place(source, std::nullopt, name) + ": the FITS table (" + hdu_name + ") has no such column");
  };
  const std::string time_name = options.columns.time == "time" ? "TIME" : options.columns.time;
  std::string value_name = options.value_column_given ? options.columns.value : "PDCSAP_FLUX";
  if (!options.value_column_given && !column(value_name)) value_name = "SAP_FLUX";
  if (!options.value_column_given && !column(value_name))
    throw InputError(source + ": the FITS table (" + hdu_name +
                     ") has neither a PDCSAP_FLUX nor a SAP_FLUX column; name the flux column with --value-column");
  const std::string err_name = options.err_column_given ? options.columns.err : value_name + "_ERR";
  report.value_column = value_name;
  report.err_column = err_name;
  const int time_col = require(time_name), value_col = require(value_name), err_col = require(err_name);
  std::optional<int> quality_col;
  if (options.quality_column) {
    if (*options.quality_column != "none") quality_col = require(*options.quality_column);
  } else {
    quality_col = column("QUALITY");
  }
  const auto n = static_cast<std::size_t>(report.rows);
  auto read_doubles = [&](int col, const std::string& name) {
    std::vector<double> v(n);
    if (n == 0) return v;
    double null_value = std::numeric_limits<double>::quiet_NaN();
    int any_null = 0;
    int s = 0;
    if (fits_read_col(raw, TDOUBLE, col, 1, 1, static_cast<LONGLONG>(n), &null_value, v.data(), &any_null, &s) != 0)
      fits_fail(error_place(source, std::nullopt, name), "cannot read the column", s);
    return v;
  };
  const std::vector<double> time = read_doubles(time_col, time_name);
  const std::vector<double> value = read_doubles(value_col, value_name);
  const std::vector<double> err = read_doubles(err_col, err_name);
  std::vector<double> quality;
  if (quality_col) quality = read_doubles(*quality_col, options.quality_column.value_or("QUALITY"));
  series.time.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (quality_col && quality[i] != 0.0) {
      ++report.flagged;
      continue;
    }
    if (!std::isfinite(time[i]) || !std::isfinite(value[i]) || !std::isfinite(err[i])) {
      ++report.missing;
      continue;
    }
    if (!(err[i] > 0.0))
      throw InputError(error_place(source, std::nullopt, err_name) + ": row " + std::to_string(i + 1) +
                       ": the error must be positive");
    series.time.push_back(time[i]);
    series.value.push_back(value[i]);
    series.err.push_back(err[i]);
    series.line.push_back(i + 1);
  }

  // The time system, from the table's header (the primary header when the table lacks a key).
  auto key = [&](const char* name) {
    std::optional<std::string> v = fits_key_text(raw, name);
    if (!v) {
      int type = 0, s = 0, here = 0;
      fits_get_hdu_num(raw, &here);
      if (fits_movabs_hdu(raw, 1, &type, &s) == 0) v = fits_key_text(raw, name);
      s = 0;
      fits_movabs_hdu(raw, here, &type, &s);
      fits_clear_errmsg();
    }
    return v;
  };
  const std::optional<std::string> timesys = key("TIMESYS"), timeref = key("TIMEREF"), timeunit = key("TIMEUNIT"),
                                   telescope = key("TELESCOP"), bjdrefi = key("BJDREFI");
  std::optional<double> reference;
  if (bjdrefi) {
    reference = fits_key_number(raw, "BJDREFI");
    if (const auto fraction = fits_key_number(raw, "BJDREFF")) reference = reference.value_or(0.0) + *fraction;
  }
  std::string described;
  for (const auto& [k, v] : {std::pair{"TIMESYS", timesys}, std::pair{"TIMEREF", timeref}, std::pair{"TIMEUNIT", timeunit},
                             std::pair{"BJDREFI", bjdrefi}, std::pair{"TELESCOP", telescope}})
    if (v) described += (described.empty() ? "" : ", ") + std::string(k) + "=" + *v;
  report.time_system_source = described.empty() ? "no time keys in the header" : described;
  const bool barycentric = timeref && lower(*timeref) == "solarsystem";
  const bool days = !timeunit || lower(*timeunit) == "d";
  const std::string tel = telescope ? lower(*telescope) : "";
  if (barycentric && days && reference) {
    const double r = *reference;
    if (tel == "tess" && r == 2457000.0)
      series.time_system = "BTJD";
    else if ((tel == "kepler" || tel == "k2") && r == 2454833.0)
      series.time_system = "BKJD";
    else
      series.time_system = "BJD-" + number_text(r);
    if (timesys && lower(*timesys) != "tdb") series.time_system += " (" + *timesys + ")";
  } else {
    series.time_system = "unknown";
  }
  return result;
}

}  // namespace

void require_enough_rows(const ReadResult& r) {
  const std::size_t dropped = r.report.other_filter + r.report.flagged + r.report.missing;
  if (r.series.time.size() >= kMinPoints || dropped == 0) return;
  throw InputError(r.series.source + ": " + std::to_string(r.series.time.size()) + " of " + std::to_string(r.report.rows) +
                   " rows are left (" + std::to_string(r.report.other_filter) + " of other filters, " +
                   std::to_string(r.report.flagged) + " flagged by the quality column, " +
                   std::to_string(r.report.missing) + " missing), but at least " + std::to_string(kMinPoints) +
                   " are needed to fold and model a light curve");
}

bool looks_like_filter_column(std::string_view name) {
  const std::string n = lower(trimmed(name));
  return n == "filter" || n == "filtercode" || n == "filter_name" || n == "band" || n == "passband" || n == "fid" ||
         n == "filterid";
}

ReadResult read_time_series(const std::filesystem::path& path, const InputOptions& options) {
  if (options.filter_column.has_value() != options.filter_value.has_value())
    throw InputError(options.filter_column ? "option --filter-value: is required with --filter-column"
                                           : "option --filter-column: is required with --filter-value");
  return sniff(path) == Format::fits ? read_fits(path, options) : read_csv(path, options);
}

}  // namespace cbfit::prepare
