#pragma once
// Reading one band's time series as the archives deliver it.
//
// Formats, told apart by their first bytes:
//  - FITS binary tables (a file starting "SIMPLE  ="), read with CFITSIO: the HDU "LIGHTCURVE"
//    when there is one (TESS and Kepler SPOC light curves), else the first binary table. Columns
//    TIME, a flux column (PDCSAP_FLUX, else SAP_FLUX, unless named) and its error <flux>_ERR,
//    and QUALITY when present (nonzero: dropped). Rows with a NaN time, flux or error are
//    dropped and counted. The values are fluxes. The time system comes from the keys TIMESYS,
//    TIMEREF, TIMEUNIT, BJDREFI (+ BJDREFF) and TELESCOP: "BTJD" for TESS (BJD_TDB - 2457000),
//    "BKJD" for Kepler/K2 (BJD_TDB - 2454833), else a description such as "BJD-2450000".
//  - comma-separated tables with a header row (inputs/csv_table.h), streamed so that only the
//    columns used are held. Optionally: only the rows whose filter column holds a given text;
//    rows whose quality column is nonzero (or "true") dropped; rows with a NaN or empty value or error
//    dropped (only on request: otherwise such a cell is an error naming the option).
//  - anything else (ECSV, VOTable/XML, HDF5, gzip, other binary files) is refused with a message
//    naming the formats that are read.
// Errors: InputError naming the file (and line/row and column) for every problem. Not
// thread-safe only in that CFITSIO keeps no shared state per call here; one call per thread is
// fine.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "prepare/light_curve_prep.h"

namespace cbfit::prepare {

struct ColumnNames {
  std::string time;
  std::string value;
  std::string err;
};

struct InputOptions {
  ColumnNames columns;              // for CSV; for FITS an empty name takes the default
  bool value_column_given = false;  // the user named the value column (FITS: else PDCSAP/SAP)
  bool err_column_given = false;
  std::optional<std::string> filter_column, filter_value;  // both or neither
  std::optional<std::string> quality_column;               // FITS: "QUALITY" when present, unless "none"
  std::optional<std::string> segment_column;               // the column whose value names each point's segment
  bool drop_missing = false;                               // CSV: drop rows with a NaN or empty value or error
  std::string time_system = "unknown";                     // CSV: the time system to state
};

struct ReadReport {
  std::string format;                    // "CSV" or "FITS (HDU LIGHTCURVE)" and the like
  std::size_t rows = 0;                  // data rows in the table
  std::size_t other_filter = 0;          // rows of other filters (with --filter-column)
  std::size_t flagged = 0;               // rows dropped by the quality column
  std::size_t missing = 0;               // rows dropped for a NaN or empty value, error or time
  std::string value_column, err_column;  // the columns used
  std::string time_system_source;        // how the time system was found ("TIMESYS=TDB, ...")
};

struct ReadResult {
  TimeSeries series;
  ReadReport report;
};

// Reads the file; see above. Column names that repeat count once (the first).
[[nodiscard]] ReadResult read_time_series(const std::filesystem::path& path, const InputOptions& options);

// InputError, counting the dropped rows by cause, when rows were dropped and fewer than
// kMinPoints are left (without drops, prepare_light_curve reports too few points itself).
void require_enough_rows(const ReadResult& read);

// Names of the columns that usually hold a filter: when the table has one of them with more than
// one value and no --filter-column is given, reading fails and says so.
[[nodiscard]] bool looks_like_filter_column(std::string_view name);

}  // namespace cbfit::prepare
