/*
 * Turns a table of measurements into a time series together with a report of what was dropped and
 * why. The leading bytes of the file, not its extension, decide between the CSV and the FITS path.
 * CSV rows are streamed one by one through a reader that takes the first record as header and
 * makes its last checks after the final row, whereas FITS columns are loaded whole and then
 * filtered. Both paths fill parallel arrays, one entry per accepted row, and stop with an
 * InputError on input they cannot interpret.
 */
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

// The result is a view into the caller's text, so it is valid only as long as that text. Newlines
// are kept, and a carriage return is cut only at the end, where a CRLF line leaves it.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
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
  // A read may return fewer bytes than asked for, so the loop goes on until the buffer is full or
  // a read yields nothing.
  std::size_t got = 0;
  for (std::size_t n;
       got < buffer.size() && (n = file.read(std::span<char>(buffer.data() + got, buffer.size() - got))) > 0;)
    got += n;
  const std::string_view head(buffer.data(), got);
  // FITS has to be recognised before the search for a zero byte below, which binary data further
  // into the buffer could trip.
  if (head.starts_with("SIMPLE  =")) return Format::fits;
  // This lambda always throws, so each test below ends the function when it matches.
  auto refuse = [&](std::string_view what) {
    throw InputError(path.string() + ": this is " + std::string(what) + ", which is not read; " +
                     std::string(kFormatsRead) + " (convert it to one of them)");
  };
  if (head.starts_with("# %ECSV")) refuse("an ECSV table");
  if (head.starts_with("\x89HDF")) refuse("an HDF5 file");
  if (head.starts_with("\x1f\x8b")) refuse("a gzip-compressed file");
  if (head.starts_with("PK\x03\x04")) refuse("a zip archive");
  // XML may follow a byte order mark, blanks or empty lines, so these are skipped in a copy of the
  // view. The first 64 bytes are enough for the markers sought.
  std::string_view body = head;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  body = trimmed(body.substr(0, std::min<std::size_t>(body.size(), 64)));
  while (!body.empty() && (body.front() == '\n' || body.front() == '\r')) body.remove_prefix(1);
  if (body.starts_with("<?xml") || body.starts_with("<VOTABLE") || body.starts_with("<votable"))
    refuse("an XML file (VOTable?)");
  // The view covers only the bytes actually read; the zero-filled rest of the buffer would
  // otherwise make each short file look binary.
  if (head.find('\0') != std::string_view::npos) refuse("a binary file of unknown format");
  // Anything not recognised is taken as CSV, and a file that is not one then fails on its header
  // or its cells.
  return Format::csv;
}

// ---- CSV ----

// Reads a comma-separated table one record at a time: the header row names the columns, every
// later row is filtered, checked and taken into the series.
class CsvReader {
 public:
  // The options are held by reference and must outlive the reader.
  CsvReader(const std::filesystem::path& path, const InputOptions& options) : options_(options) {
    result_.series.source = path.string();
    result_.series.time_system = options.time_system;
    result_.report.format = "CSV";
    result_.report.value_column = options.columns.value;
    result_.report.err_column = options.columns.err;
  }

  // Must be called in file order, since the first record it gets is taken as the header.
  void take(CsvTable::Row& row) {
    if (first_) {
      first_ = false;
      read_header(row);
      return;
    }
    read_row(row);
  }

  // The result, after the checks that need every row.
  ReadResult finish() {
    const std::string& source = result_.series.source;
    // The flag is still set only if no record arrived at all. A header without data rows passes
    // this test.
    if (first_) throw InputError(source + ": the table has no header row");
    // Several filters mixed in one series would be folded together unnoticed, so a filter-like
    // column with two or more distinct values is refused. This has to wait for the end because the
    // second value may appear in the last row. The list is empty when the caller chose a filter
    // column.
    for (std::size_t k = 0; k < suspect_filter_cols_.size(); ++k) {
      if (suspect_values_[k].size() < 2) continue;
      std::string values;
      for (const std::string& v : suspect_values_[k]) values += (values.empty() ? "" : ", ") + v;
      const std::string& name = header_[suspect_filter_cols_[k]];
      throw InputError(error_place(source, std::nullopt, name) + ": the table holds several filters (" + values +
                       "); take one band with --filter-column " + name + " --filter-value VALUE");
    }
    // With no points, no flagged and no missing rows, no row got past the filter. If matching rows
    // existed but were dropped for other reasons, the filter value was right and this message
    // would mislead.
    if (filter_col_ && result_.series.time.empty() && result_.report.flagged == 0 && result_.report.missing == 0) {
      std::string values;
      for (const std::string& v : filter_values_seen_) values += (values.empty() ? "\"" : ", \"") + v + "\"";
      throw InputError(error_place(source, std::nullopt, *options_.filter_column) + ": no row has the filter value \"" +
                       *options_.filter_value + "\" (option --filter-value); the column holds " +
                       (values.empty() ? std::string("no values") : values));
    }
    // The result is moved out, so the reader is spent after this call.
    return std::move(result_);
  }

 private:
  // Names must match exactly, case included, and the first of two equal names wins.
  std::optional<std::size_t> find(std::string_view name) const {
    for (std::size_t c = 0; c < header_.size(); ++c)
      if (header_[c] == name) return c;
    return std::nullopt;
  }

  std::size_t require(const std::string& name, std::string_view what) const {
    if (auto c = find(name)) return *c;
    std::string known;
    // At most 20 names are listed to keep the message readable, with dots added when there are
    // more.
    for (std::size_t c = 0; c < header_.size() && c < 20; ++c)
      known += (c ? ", " : "") + std::string("\"") + header_[c] + "\"";
    throw InputError(error_place(result_.series.source, std::nullopt, name) + ": the " + std::string(what) +
                     " column is missing (the header has " + known + (header_.size() > 20 ? ", ..." : "") + ")");
  }

  double number_or_missing(const CsvTable::Row& row, std::size_t col, const std::string& name, bool& missing) const {
    const std::string& source = result_.series.source;
    // Only a cell that is present can count as missing here; a row too short to reach the column
    // goes on to cell_number.
    if (col < row.fields.size() && is_missing(row.fields[col])) {
      if (!options_.drop_missing)
        throw InputError(error_place(source, row.line, name) + ": \"" + std::string(trimmed(row.fields[col])) +
                         "\" is a missing measurement; pass --drop-missing to drop such rows and count them");
      // The flag is only ever set, never cleared, so one variable can collect the outcome of
      // several calls for the same row. The zero returned is a filler that read_row discards.
      missing = true;
      return 0.0;
    }
    return cell_number(row, col, name, source);
  }

  void read_header(CsvTable::Row& row) {
    // The names are moved out of the record, so row.fields must not be used after this.
    header_ = std::move(row.fields);
    time_col_ = require(options_.columns.time, "time");
    value_col_ = require(options_.columns.value, "value");
    err_col_ = require(options_.columns.err, "error");
    if (options_.filter_column) filter_col_ = require(*options_.filter_column, "filter");
    if (options_.quality_column) quality_col_ = require(*options_.quality_column, "quality");
    if (options_.segment_column) segment_col_ = require(*options_.segment_column, "segment");
    // Suspicion is needed only when the caller has not said which column holds the filter.
    if (!options_.filter_column)
      for (std::size_t c = 0; c < header_.size(); ++c)
        if (looks_like_filter_column(header_[c])) suspect_filter_cols_.push_back(c);
    // Both vectors share the index k: entry k holds the values seen in suspect column k.
    suspect_values_.resize(suspect_filter_cols_.size());
  }

  void note_suspect_values(const CsvTable::Row& row) {
    // Two distinct values already decide the error in finish; the cap of 8 merely gives the
    // message some examples and bounds memory on a column with many values.
    for (std::size_t k = 0; k < suspect_filter_cols_.size(); ++k)
      if (suspect_filter_cols_[k] < row.fields.size() && suspect_values_[k].size() < 8)
        suspect_values_[k].insert(std::string(trimmed(row.fields[suspect_filter_cols_[k]])));
  }

  // True (and counted) for a row of another filter than --filter-value.
  bool of_other_filter(const CsvTable::Row& row) {
    if (!filter_col_) return false;
    // A row too short to hold the filter cell counts as having an empty filter value.
    const std::string value = *filter_col_ < row.fields.size() ? std::string(trimmed(row.fields[*filter_col_])) : "";
    // Reading filter_value without a test relies on read_time_series having refused a filter
    // column without a value. The cell is trimmed but the option is compared as given, case
    // included.
    if (value == *options_.filter_value) return false;
    // Up to 12 distinct values are kept for the message in finish.
    if (filter_values_seen_.size() < 12) filter_values_seen_.insert(value);
    ++result_.report.other_filter;
    return true;
  }

  // True (and counted) for a row the quality column flags: nonzero, or true (as Gaia's
  // rejected_by_photometry writes it), is bad.
  bool flagged(const CsvTable::Row& row) {
    if (!quality_col_) return false;
    // The words true and false are accepted in any case; other text must parse as a number. So
    // True and 4 flag a row while 0 and FALSE let it pass.
    const std::string text = *quality_col_ < row.fields.size() ? lower(trimmed(row.fields[*quality_col_])) : "";
    const double flag = text == "true" ? 1.0
                        : text == "false"
                            ? 0.0
                            : cell_number(row, *quality_col_, *options_.quality_column, result_.series.source);
    if (flag == 0.0) return false;
    ++result_.report.flagged;
    return true;
  }

  // The order of the steps sets what is counted: a row of another filter is never checked for
  // quality, and a row dropped by either test has its time, value and error left unparsed, so a
  // bad cell there raises no error. Each row ends up in at most one of the dropped counts.
  void read_row(const CsvTable::Row& row) {
    ++result_.report.rows;
    // This runs before the filters below so that flagged rows also reveal a table of mixed bands.
    note_suspect_values(row);
    if (of_other_filter(row) || flagged(row)) return;
    const std::string& source = result_.series.source;
    // The time is parsed directly, so dropping missing measurements applies to the value and the
    // error only.
    const double t = cell_number(row, time_col_, options_.columns.time, source);
    bool missing = false;
    // Both cells are read before the flag is tested, so a row lacking both is counted once.
    const double v = number_or_missing(row, value_col_, options_.columns.value, missing);
    const double e = number_or_missing(row, err_col_, options_.columns.err, missing);
    if (missing) {
      ++result_.report.missing;
      return;
    }
    if (!(e > 0.0))
      throw InputError(error_place(source, row.line, options_.columns.err) + ": the error must be positive");
    add_point(row, t, v, e);
  }

  // The arrays grow together, which keeps index i the same point in all of them. The segment array
  // is filled only when a segment column was chosen and is otherwise empty.
  void add_point(const CsvTable::Row& row, double t, double v, double e) {
    TimeSeries& series = result_.series;
    series.time.push_back(t);
    series.value.push_back(v);
    series.err.push_back(e);
    series.line.push_back(row.line);
    if (segment_col_) {
      const std::string name = *segment_col_ < row.fields.size() ? std::string(trimmed(row.fields[*segment_col_])) : "";
      // The map size is read before the insertion, so a new name gets the next free number and a
      // known one keeps its own. Rows named A, B, A receive 0, 1, 0, and segment_names becomes A,
      // B in matching order.
      const auto [it, added] = segment_index_.emplace(name, segment_index_.size());
      if (added) series.segment_names.push_back(name);
      series.segment.push_back(it->second);
    }
  }

  const InputOptions& options_;
  // Built up row by row and handed out by finish.
  ReadResult result_;
  std::vector<std::string> header_;
  std::size_t time_col_ = 0, value_col_ = 0, err_col_ = 0;
  // Empty when the matching option was not given, which switches the corresponding test off.
  std::optional<std::size_t> filter_col_, quality_col_, segment_col_;
  std::vector<std::size_t> suspect_filter_cols_;       // columns named like a filter column
  std::vector<std::set<std::string>> suspect_values_;  // their values (a few)
  std::map<std::string, std::size_t> segment_index_;
  std::set<std::string> filter_values_seen_;
  bool first_ = true;
};

ReadResult read_csv(const std::filesystem::path& path, const InputOptions& options) {
  CsvReader reader(path, options);
  // The rows are never held together in memory; the reader keeps only accepted numbers and a few
  // sample values.
  for_each_csv_record(path, kMaxTableBytes, [&](CsvTable::Row& row) { reader.take(row); });
  return reader.finish();
}

// ---- FITS ----

struct FitsCloser {
  void operator()(fitsfile* f) const noexcept {
    // The closing status is local and ignored, since a deleter that may run during an exception
    // must not throw.
    int status = 0;
    fits_close_file(f, &status);
  }
};
using FitsFile = std::unique_ptr<fitsfile, FitsCloser>;

// Fetches the short text for the status and then empties CFITSIO's message stack, which would
// otherwise carry these messages into later, unrelated failures. The source may already include a
// column name.
[[noreturn]] void fits_fail(const std::string& source, std::string_view what, int status) {
  std::array<char, FLEN_STATUS> text{};
  fits_get_errstatus(status, text.data());
  fits_clear_errmsg();
  throw InputError(source + ": " + std::string(what) + " (CFITSIO: " + text.data() + ")");
}

std::optional<std::string> fits_key_text(fitsfile* f, const char* key) {
  std::array<char, FLEN_VALUE> value{};
  int status = 0;
  // An absent key is an ordinary outcome here, so the error is cleared and an empty optional
  // returned. A key that cannot be read is treated the same way.
  if (fits_read_key(f, TSTRING, key, value.data(), nullptr, &status) != 0) {
    fits_clear_errmsg();
    return std::nullopt;
  }
  return std::string(trimmed(value.data()));
}

// Looks only in the current header, unlike table_or_primary_key.
std::optional<double> fits_key_number(fitsfile* f, const char* key) {
  double value = 0.0;
  int status = 0;
  if (fits_read_key(f, TDOUBLE, key, &value, nullptr, &status) != 0) {
    fits_clear_errmsg();
    return std::nullopt;
  }
  return value;
}

// The options a FITS light curve cannot use fail.
void check_fits_options(const InputOptions& options) {
  // Refusing these options tells the user they would have no effect, instead of ignoring them
  // silently.
  if (options.filter_column)
    throw InputError("option --filter-column: a FITS light curve holds one band; it is not used");
  if (options.segment_column) throw InputError("option --segment-column: not read from FITS files; use --segment-gap");
  if (options.drop_missing) {
    // NaN rows of FITS files are dropped anyway.
  }
}

// Moves to the light curve's table: HDU "LIGHTCURVE", else the first binary table. Returns how
// the report names it.
std::string move_to_light_curve_table(fitsfile* raw, const std::string& source, int& status) {
  std::string hdu_name = "LIGHTCURVE";
  // The const_cast is there because CFITSIO declares the name as a non-const pointer. The version
  // number 0 accepts any version of the extension.
  if (fits_movnam_hdu(raw, BINARY_TBL, const_cast<char*>("LIGHTCURVE"), 0, &status) != 0) {
    // CFITSIO calls do nothing when they are handed a status that is already an error, so it must
    // be reset before the fallback search.
    status = 0;
    fits_clear_errmsg();
    int count = 0;
    fits_get_num_hdus(raw, &count, &status);
    bool found = false;
    // The search starts at 2 because HDU 1 is the primary one, which cannot be a binary table. It
    // stops as soon as a table is found, which leaves that HDU current for the reads that follow.
    for (int h = 2; h <= count && !found; ++h) {
      int type = 0;
      if (fits_movabs_hdu(raw, h, &type, &status) != 0)
        fits_fail(source, "cannot read HDU " + std::to_string(h), status);
      found = type == BINARY_TBL;
      if (found) hdu_name = "HDU " + std::to_string(h);
    }
    if (!found) throw InputError(source + ": the FITS file has no binary table (no HDU \"LIGHTCURVE\")");
  }
  return hdu_name;
}

// The current binary table of an open FITS file, its columns found by name.
struct FitsTable {
  // The handle is borrowed and the two strings are references, so the table must not outlive the
  // function that opened the file. Its calls also expect the light curve's HDU to be the current
  // one.
  fitsfile* raw;
  const std::string& source;
  const std::string& hdu_name;
  std::size_t rows;

  // Matches the name with its case and turns a failed lookup into an empty optional, which lets
  // callers probe for columns that may be absent.
  std::optional<int> column(const std::string& name) const {
    int col = 0;
    int s = 0;
    if (fits_get_colnum(raw, CASESEN, const_cast<char*>(name.c_str()), &col, &s) != 0) {
      fits_clear_errmsg();
      return std::nullopt;
    }
    return col;
  }

  int require(const std::string& name) const {
    if (auto c = column(name)) return *c;
    throw InputError(error_place(source, std::nullopt, name) + ": the FITS table (" + hdu_name +
                     ") has no such column");
  }

  std::vector<double> read_doubles(int col, const std::string& name) const {
    const std::size_t n = rows;
    std::vector<double> v(n);
    // An empty table returns at once, without asking CFITSIO for zero elements.
    if (n == 0) return v;
    // Null entries are replaced by NaN on reading, so take_fits_rows can recognise them with the
    // same test as NaN stored in the file.
    double null_value = std::numeric_limits<double>::quiet_NaN();
    int any_null = 0;
    int s = 0;
    if (fits_read_col(raw, TDOUBLE, col, 1, 1, static_cast<LONGLONG>(n), &null_value, v.data(), &any_null, &s) != 0)
      fits_fail(error_place(source, std::nullopt, name), "cannot read the column", s);
    return v;
  }
};

// The columns of time, flux, its error and quality, read whole.
struct FitsColumns {
  // The quality vector is empty unless has_quality is set, so that flag must be tested before
  // indexing it.
  std::vector<double> time, value, err, quality;
  bool has_quality = false;
  std::string err_name;
};

// Settles on the names first, then checks that the required columns exist, and only then reads
// data, so a wrong name fails before any column is loaded. The chosen names go into the report
// because they may differ from those in the options.
FitsColumns read_fits_columns(const FitsTable& table, const InputOptions& options, ReadReport& report) {
  // Column lookup is sensitive to case, so the lower-case name time is mapped to the TIME of FITS
  // tables; other names are used as given.
  const std::string time_name = options.columns.time == "time" ? "TIME" : options.columns.time;
  std::string value_name = options.value_column_given ? options.columns.value : "PDCSAP_FLUX";
  // The fallback applies only when the caller named no flux column. A named one that is absent
  // fails in require instead of being replaced.
  if (!options.value_column_given && !table.column(value_name)) value_name = "SAP_FLUX";
  if (!options.value_column_given && !table.column(value_name))
    throw InputError(table.source + ": the FITS table (" + table.hdu_name +
                     ") has neither a PDCSAP_FLUX nor a SAP_FLUX column; name the flux column with --value-column");
  // Derived after the fallback, so the error column follows the flux actually used: SAP_FLUX is
  // paired with SAP_FLUX_ERR.
  const std::string err_name = options.err_column_given ? options.columns.err : value_name + "_ERR";
  report.value_column = value_name;
  report.err_column = err_name;
  const int time_col = table.require(time_name), value_col = table.require(value_name),
            err_col = table.require(err_name);
  std::optional<int> quality_col;
  // There are three cases: the word none turns the quality test off, a named column must exist,
  // and without the option QUALITY is used if the table has it.
  if (options.quality_column) {
    if (*options.quality_column != "none") quality_col = table.require(*options.quality_column);
  } else {
    quality_col = table.column("QUALITY");
  }
  FitsColumns columns;
  columns.err_name = err_name;
  columns.time = table.read_doubles(time_col, time_name);
  columns.value = table.read_doubles(value_col, value_name);
  columns.err = table.read_doubles(err_col, err_name);
  columns.has_quality = quality_col.has_value();
  if (quality_col) columns.quality = table.read_doubles(*quality_col, options.quality_column.value_or("QUALITY"));
  return columns;
}

// The rows neither flagged nor with a NaN, into the series.
void take_fits_rows(const FitsColumns& columns, std::size_t n, const std::string& source, TimeSeries& series,
                    ReadReport& report) {
  const std::vector<double>& time = columns.time;
  const std::vector<double>& value = columns.value;
  const std::vector<double>& err = columns.err;
  series.time.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A NaN quality also differs from zero, so such a row counts as flagged. This test comes
    // first, so a row both flagged and incomplete is counted as flagged only.
    if (columns.has_quality && columns.quality[i] != 0.0) {
      ++report.flagged;
      continue;
    }
    // Infinite numbers are dropped along with NaN and counted as missing.
    if (!std::isfinite(time[i]) || !std::isfinite(value[i]) || !std::isfinite(err[i])) {
      ++report.missing;
      continue;
    }
    // Only finite errors of unflagged rows get here, and a zero or negative one stops the whole
    // read rather than dropping the row.
    if (!(err[i] > 0.0))
      throw InputError(error_place(source, std::nullopt, columns.err_name) + ": row " + std::to_string(i + 1) +
                       ": the error must be positive");
    series.time.push_back(time[i]);
    series.value.push_back(value[i]);
    series.err.push_back(err[i]);
    // For FITS the line holds the row number counted from 1, not a line of text.
    series.line.push_back(i + 1);
  }
}

// A key of the table's header, else of the primary header; the current HDU is kept.
std::optional<std::string> table_or_primary_key(fitsfile* raw, const char* name) {
  std::optional<std::string> v = fits_key_text(raw, name);
  if (!v) {
    int type = 0, s = 0, here = 0;
    // The position is noted so that it can be restored; later reads work on whichever HDU is
    // current.
    fits_get_hdu_num(raw, &here);
    if (fits_movabs_hdu(raw, 1, &type, &s) == 0) v = fits_key_text(raw, name);
    // A failed move or an earlier error would block the return move, so the status is cleared
    // first.
    s = 0;
    fits_movabs_hdu(raw, here, &type, &s);
    fits_clear_errmsg();
  }
  return v;
}

// The time system, from the table's header (the primary header when the table lacks a key);
// sets how it was found in the report.
std::string fits_time_system(fitsfile* raw, ReadReport& report) {
  auto key = [&](const char* name) { return table_or_primary_key(raw, name); };
  // Each key is looked up separately, so some may come from the table's header and others from the
  // primary one.
  const std::optional<std::string> timesys = key("TIMESYS"), timeref = key("TIMEREF"), timeunit = key("TIMEUNIT"),
                                   telescope = key("TELESCOP"), bjdrefi = key("BJDREFI");
  std::optional<double> reference;
  if (bjdrefi) {
    reference = fits_key_number(raw, "BJDREFI");
    // The reference date is split into a whole and a fractional key, and their sum is what is
    // compared below: 2457000 with a fraction of 0 gives 2457000.0.
    if (const auto fraction = fits_key_number(raw, "BJDREFF")) reference = reference.value_or(0.0) + *fraction;
  }
  std::string described;
  for (const auto& [k, v] :
       {std::pair{"TIMESYS", timesys}, std::pair{"TIMEREF", timeref}, std::pair{"TIMEUNIT", timeunit},
        std::pair{"BJDREFI", bjdrefi}, std::pair{"TELESCOP", telescope}})
    if (v) described += (described.empty() ? "" : ", ") + std::string(k) + "=" + *v;
  // The keys found are reported even when they do not settle the time system, so the user can see
  // what the decision rested on.
  report.time_system_source = described.empty() ? "no time keys in the header" : described;
  const bool barycentric = timeref && lower(*timeref) == "solarsystem";
  // A missing unit is taken as days, whereas a missing TIMEREF rules out barycentric time.
  const bool days = !timeunit || lower(*timeunit) == "d";
  const std::string tel = telescope ? lower(*telescope) : "";
  if (!(barycentric && days && reference)) return "unknown";
  const double r = *reference;
  std::string system;
  // Exact comparison works because these whole numbers are represented exactly in a double. A
  // known telescope with another reference, or a nonzero fraction, falls through to the general
  // BJD form.
  if (tel == "tess" && r == 2457000.0)
    system = "BTJD";
  else if ((tel == "kepler" || tel == "k2") && r == 2454833.0)
    system = "BKJD";
  else
    system = "BJD-" + number_text(r);
  // A scale other than TDB is appended in brackets to keep it visible; an absent TIMESYS adds
  // nothing.
  if (timesys && lower(*timesys) != "tdb") system += " (" + *timesys + ")";
  return system;
}

ReadResult read_fits(const std::filesystem::path& path, const InputOptions& options) {
  ReadResult result;
  TimeSeries& series = result.series;
  ReadReport& report = result.report;
  series.source = path.string();
  const std::string& source = series.source;
  // Options are checked before the file is opened, so a misuse is reported even if the file itself
  // is unreadable.
  check_fits_options(options);
  fitsfile* raw = nullptr;
  int status = 0;
  // The disk-file opener takes the name literally (no CFITSIO filename syntax).
  if (fits_open_diskfile(&raw, path.c_str(), READONLY, &status) != 0)
    fits_fail(source, "cannot open the FITS file", status);
  // From here the handle has an owner, so any exception below still closes the file.
  const FitsFile file(raw);
  const std::string hdu_name = move_to_light_curve_table(raw, source, status);
  report.format = "FITS (" + hdu_name + ")";
  // Set for each FITS file, whichever columns are chosen.
  series.fluxes_only = true;
  long rows = 0;
  if (fits_get_num_rows(raw, &rows, &status) != 0) fits_fail(source, "cannot read the table size", status);
  report.rows = static_cast<std::size_t>(std::max(0L, rows));
  const auto n = static_cast<std::size_t>(report.rows);
  const FitsTable table{raw, source, hdu_name, n};
  take_fits_rows(read_fits_columns(table, options, report), n, source, series, report);
  // Comes after the move to the table, since the keys are sought in the current header first.
  series.time_system = fits_time_system(raw, report);
  return result;
}

}  // namespace

void require_enough_rows(const ReadResult& r) {
  const std::size_t dropped = r.report.other_filter + r.report.flagged + r.report.missing;
  // Passes quietly when enough points remain or when nothing was dropped; a table that was short
  // to begin with is not this function's concern, as its message explains losses.
  if (r.series.time.size() >= kMinPoints || dropped == 0) return;
  throw InputError(r.series.source + ": " + std::to_string(r.series.time.size()) + " of " +
                   std::to_string(r.report.rows) + " rows are left (" + std::to_string(r.report.other_filter) +
                   " of other filters, " + std::to_string(r.report.flagged) + " flagged by the quality column, " +
                   std::to_string(r.report.missing) + " missing), but at least " + std::to_string(kMinPoints) +
                   " are needed to fold and model a light curve");
}

bool looks_like_filter_column(std::string_view name) {
  const std::string n = lower(trimmed(name));
  return n == "filter" || n == "filtercode" || n == "filter_name" || n == "band" || n == "passband" || n == "fid" ||
         n == "filterid";
}

ReadResult read_time_series(const std::filesystem::path& path, const InputOptions& options) {
  // The two filter options only make sense together, and the CSV reader dereferences the value on
  // the strength of this check. The message names the one that is absent.
  if (options.filter_column.has_value() != options.filter_value.has_value())
    throw InputError(options.filter_column ? "option --filter-value: is required with --filter-column"
                                           : "option --filter-column: is required with --filter-value");
  // The file is opened once to identify it and again by the chosen reader, so the path must lead
  // to something that can be read twice.
  return sniff(path) == Format::fits ? read_fits(path, options) : read_csv(path, options);
}

}  // namespace cbfit::prepare
