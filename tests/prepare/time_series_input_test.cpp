// Reading time series as the archives deliver them: one band of a mixed-filter table, quality
// flags and missing measurements dropped and counted, TESS and Kepler FITS light curves (written
// here with CFITSIO) with their time systems, and clear refusals of the formats that are not read.
#include "prepare/time_series_input.h"

#include <fitsio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/error_message.h"
#include "support/temp_dir.h"

namespace cbfit::prepare {
namespace {

using ::testing::HasSubstr;
using testing::input_error_of;

// A small FITS light curve: a primary HDU with TELESCOP, an HDU named `hdu` with TIME, the flux
// columns named, their _ERR and QUALITY. Row i has time 1000 + 0.01 i and flux 100 + i; rows in
// `nan_rows` have a NaN flux, rows in `flagged_rows` quality 128.
struct FitsLayout {
  // Written to the primary HDU. Together with the reference day below it settles the time system
  // the test expects: TESS with 2457000 gives BTJD, Kepler with 2454833 gives BKJD, and another
  // mission gives the day itself, as in BJD-2450000.
  std::string telescope = "TESS";
  // Cast to long for BJDREFI while BJDREFF is written as 0, so a fraction of a day set here would
  // be lost.
  double bjdrefi = 2457000;
  std::string hdu = "LIGHTCURVE";
  // With two or more columns the first is written 1000 higher than the rest, so the order here
  // decides which column carries the offset.
  std::vector<std::string> flux_columns = {"SAP_FLUX", "PDCSAP_FLUX"};
  std::size_t rows = 40;
  // Zero-based and not checked against `rows`. A row may be in both lists; the reader then counts
  // it as flagged and not as missing.
  std::vector<std::size_t> nan_rows, flagged_rows;
  bool time_keys = true;
};

// CFITSIO calls do nothing once `status` is above zero, so the first failure survives to the
// single assertion at the end. That ASSERT needs a void function and leaves only this helper; the
// calling test goes on.
void write_fits(const std::filesystem::path& path, const FitsLayout& layout) {
  fitsfile* f = nullptr;
  int status = 0;
  // The leading "!" makes CFITSIO replace an existing file, where creation would otherwise fail.
  const std::string name = "!" + path.string();
  fits_create_file(&f, name.c_str(), &status);
  fits_create_img(f, 8, 0, nullptr, &status);
  // TELESCOP has to be written before the table is created, because keys go to the current HDU and
  // fits_create_tbl makes the table current.
  fits_update_key(f, TSTRING, "TELESCOP", const_cast<char*>(layout.telescope.c_str()), nullptr, &status);
  // `names` and `forms` grow in step, and the writes below rely on this order: TIME is column 1,
  // flux column c is 2 + 2c, its error 3 + 2c, and QUALITY comes last. Two flux columns thus give
  // six columns in all.
  std::vector<std::string> names = {"TIME"};
  std::vector<std::string> forms = {"D"};
  for (const std::string& c : layout.flux_columns) {
    names.push_back(c);
    forms.push_back("E");
    names.push_back(c + "_ERR");
    forms.push_back("E");
  }
  names.push_back("QUALITY");
  forms.push_back("J");
  // These pointers lead into the strings of `names` and `forms`, so they are taken only after both
  // vectors are complete; a later push_back could reallocate and leave them dangling.
  std::vector<char*> ttype, tform;
  for (auto& n : names) ttype.push_back(n.data());
  for (auto& t : forms) tform.push_back(t.data());
  // The table starts with 0 rows and grows as the columns are written.
  fits_create_tbl(f, BINARY_TBL, 0, static_cast<int>(names.size()), ttype.data(), tform.data(), nullptr,
                  layout.hdu.c_str(), &status);
  if (layout.time_keys) {
    fits_update_key(f, TSTRING, "TIMESYS", const_cast<char*>("TDB"), nullptr, &status);
    fits_update_key(f, TSTRING, "TIMEREF", const_cast<char*>("SOLARSYSTEM"), nullptr, &status);
    fits_update_key(f, TSTRING, "TIMEUNIT", const_cast<char*>("d"), nullptr, &status);
    // CFITSIO reads the value through an untyped pointer, so the variable must be exactly the type
    // that TLONG or TDOUBLE announces.
    long refi = static_cast<long>(layout.bjdrefi);
    double reff = 0.0;
    fits_update_key(f, TLONG, "BJDREFI", &refi, nullptr, &status);
    fits_update_key(f, TDOUBLE, "BJDREFF", &reff, nullptr, &status);
  }
  std::vector<double> time(layout.rows), flux(layout.rows), err(layout.rows, 0.5);
  std::vector<int> quality(layout.rows, 0);
  for (std::size_t i = 0; i < layout.rows; ++i) {
    time[i] = 1000.0 + 0.01 * static_cast<double>(i);
    flux[i] = 100.0 + static_cast<double>(i);
  }
  // Set before the column loop copies `flux`, so the NaN lands in the same rows of each flux
  // column.
  for (std::size_t i : layout.nan_rows) flux[i] = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t i : layout.flagged_rows) quality[i] = 128;
  const auto n = static_cast<LONGLONG>(layout.rows);
  fits_write_col(f, TDOUBLE, 1, 1, 1, n, time.data(), &status);
  for (std::size_t c = 0; c < layout.flux_columns.size(); ++c) {
    std::vector<double> column = flux;
    // A lone column keeps the plain values 100 + i, which lets the Kepler case share the value
    // check of the others. The flux columns are single precision, but these small whole numbers
    // and the error 0.5 are stored exactly.
    if (c == 0 && layout.flux_columns.size() > 1)
      for (double& v : column) v += 1000.0;  // SAP differs from PDCSAP
    fits_write_col(f, TDOUBLE, static_cast<int>(2 + 2 * c), 1, 1, n, column.data(), &status);
    fits_write_col(f, TDOUBLE, static_cast<int>(3 + 2 * c), 1, 1, n, err.data(), &status);
  }
  fits_write_col(f, TINT, static_cast<int>(names.size()), 1, 1, n, quality.data(), &status);
  fits_close_file(f, &status);
  ASSERT_EQ(status, 0) << "CFITSIO status " << status;
}

// Leaves `value_column_given` alone. The FITS cases pass these CSV names too, and the reader still
// picks the FITS flux column instead of looking for "mag".
InputOptions csv_options(std::string time = "time", std::string value = "mag", std::string err = "mag_err") {
  InputOptions o;
  o.columns = {std::move(time), std::move(value), std::move(err)};
  return o;
}

TEST(TimeSeriesInput, FitsLightCurvesGiveFluxesTheirTimeSystemAndCountWhatIsDropped) {
  testing::TempDir dir;
  struct Case {
    const char* what;
    FitsLayout layout;
    std::string time_system, value_column;
    std::size_t kept, flagged, missing;
  };
  // Rows 3, 5, 7 and 11 are dropped, so 36 of 40 stay. Row 7 is both NaN and flagged and counts
  // once, as flagged: 3 flagged and 1 missing.
  FitsLayout tess;
  tess.nan_rows = {3, 7};
  tess.flagged_rows = {5, 7, 11};
  FitsLayout kepler;
  kepler.telescope = "Kepler";
  kepler.bjdrefi = 2454833;
  kepler.flux_columns = {"SAP_FLUX"};  // no PDCSAP: SAP is taken
  kepler.nan_rows = {0};
  FitsLayout other;
  other.telescope = "CHEOPS";
  other.bjdrefi = 2450000;
  other.hdu = "DATA";  // not LIGHTCURVE: the first binary table
  FitsLayout no_keys;
  no_keys.time_keys = false;
  const std::vector<Case> cases = {
      {"TESS, PDCSAP", tess, "BTJD", "PDCSAP_FLUX", 40 - 4, 3, 1},
      {"Kepler, SAP only", kepler, "BKJD", "SAP_FLUX", 39, 0, 1},
      {"another mission", other, "BJD-2450000", "PDCSAP_FLUX", 40, 0, 0},
      {"no time keys", no_keys, "unknown", "PDCSAP_FLUX", 40, 0, 0},
  };
  for (const Case& c : cases) {
    // The case name becomes the file name, and "TESS, PDCSAP.fits" is read again after the loop,
    // so renaming that case breaks the later read.
    const auto path = dir / (std::string(c.what) + ".fits");
    write_fits(path, c.layout);
    const ReadResult r = read_time_series(path, csv_options());
    EXPECT_EQ(r.series.time_system, c.time_system) << c.what;
    EXPECT_EQ(r.report.value_column, c.value_column) << c.what;
    EXPECT_EQ(r.report.err_column, c.value_column + "_ERR") << c.what;
    EXPECT_EQ(r.series.time.size(), c.kept) << c.what;
    EXPECT_EQ(r.report.flagged, c.flagged) << c.what;
    EXPECT_EQ(r.report.missing, c.missing) << c.what;
    // Counts rows before anything is dropped, so kept, flagged and missing add up to it: 36 + 3 +
    // 1 in the TESS case.
    EXPECT_EQ(r.report.rows, 40u) << c.what;
    EXPECT_TRUE(r.series.fluxes_only) << c.what;
    // Values as written (PDCSAP, not the SAP column 1000 above it), rows numbered from 1.
    ASSERT_FALSE(r.series.time.empty());
    // Back to the zero-based row of write_fits. The last row is never dropped here, so this is 39,
    // with flux 139 and time 1000.39; a line number that slipped by the dropped rows would fail
    // the checks.
    const std::size_t row = r.series.line.back() - 1;
    EXPECT_DOUBLE_EQ(r.series.value.back(), 100.0 + static_cast<double>(row)) << c.what;
    EXPECT_DOUBLE_EQ(r.series.time.back(), 1000.0 + 0.01 * static_cast<double>(row)) << c.what;
  }
  // The SAP column on request; quality kept with "none".
  InputOptions sap = csv_options();
  sap.columns.value = "SAP_FLUX";
  // Marks the column as the user's own choice; the loop above leaves this unset and gets the
  // reader's default column.
  sap.value_column_given = true;
  sap.quality_column = "none";
  const ReadResult r = read_time_series(dir / "TESS, PDCSAP.fits", sap);
  EXPECT_EQ(r.report.err_column, "SAP_FLUX_ERR");
  EXPECT_EQ(r.report.flagged, 0u);
  // Row 0 of the SAP column: 100 plus the offset of 1000.
  EXPECT_DOUBLE_EQ(r.series.value.front(), 1100.0);
}

TEST(TimeSeriesInput, CsvTakesOneFilterDropsFlaggedAndOnRequestMissingRows) {
  testing::TempDir dir;
  // ZTF-like: two filters, a catflags column, and a missing measurement of each kind.
  dir.write("ztf.csv",
            "time,mag,mag_err,filtercode,catflags,night\n"
            "1.0,15.0,0.01,zg,0,a\n"
            "1.1,15.2,0.01,zr,0,a\n"
            "1.2,15.1,0.01,zg,32768,a\n"
            "2.0,nan,0.01,zg,0,b\n"
            "2.1,15.3,,zg,0,b\n"
            "2.2,15.3,NULL,zr,0,b\n"
            "3.0, 15.4 ,0.02, zg ,0,b\n");
  InputOptions o = csv_options();
  o.filter_column = "filtercode";
  o.filter_value = "zg";
  o.quality_column = "catflags";
  o.segment_column = "night";
  o.drop_missing = true;
  o.time_system = "HJD";
  const ReadResult r = read_time_series(dir / "ztf.csv", o);
  EXPECT_EQ(r.report.rows, 7u);
  EXPECT_EQ(r.report.other_filter, 2u);
  EXPECT_EQ(r.report.flagged, 1u);
  EXPECT_EQ(r.report.missing, 2u);
  EXPECT_EQ(r.series.time, (std::vector<double>{1.0, 3.0}));
  EXPECT_EQ(r.series.value, (std::vector<double>{15.0, 15.4}));
  EXPECT_EQ(r.series.line, (std::vector<std::size_t>{2, 8}));
  // Indices into `segment_names`: one row of night a and one of night b survive.
  EXPECT_EQ(r.series.segment, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(r.series.segment_names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.series.time_system, "HJD");
}

TEST(TimeSeriesInput, RefusalsNameTheCauseAndTheWayOut) {
  testing::TempDir dir;
  dir.write("mixed.csv", "time,mag,mag_err,filtercode\n1,15,0.01,zg\n2,15,0.01,zr\n");
  dir.write("gaia.csv", "time,mag,mag_err\n1,15,0.01\n2,NaN,0.01\n");
  dir.write("ecsv.ecsv", "# %ECSV 1.0\n# ---\ntime mag mag_err\n1 15 0.01\n");
  dir.write("votable.xml", "<?xml version=\"1.0\"?>\n<VOTABLE version=\"1.4\"></VOTABLE>\n");
  dir.write("table.h5", std::string("\x89HDF\r\n\x1a\n", 8) + std::string(100, '\0'));
  dir.write("flagged.csv", "time,mag,mag_err,q\n1,15,0.01,bad\n");
  std::string gaia_flags = "time,mag,mag_err,rejected_by_photometry\n";
  // Rows 0, 3, ..., 27 say "false" and stay, which makes 10; the other 20 say "TRUE" and are
  // flagged. That is below the 20 rows required, and it also shows that these words are read as
  // flags in either case.
  for (int i = 0; i < 30; ++i)
    gaia_flags += std::to_string(1.0 + i) + ",15,0.01," + (i % 3 == 0 ? "false" : "TRUE") + "\n";
  dir.write("gaia_flags.csv", gaia_flags);
  FitsLayout no_table;
  write_fits(dir / "image.fits", no_table);
  {  // a FITS file with only an image: rewrite without the table
    fitsfile* f = nullptr;
    int status = 0;
    const std::string name = "!" + (dir / "image.fits").string();
    fits_create_file(&f, name.c_str(), &status);
    fits_create_img(f, 8, 0, nullptr, &status);
    fits_close_file(f, &status);
  }
  FitsLayout no_flux;
  // Matches neither SAP_FLUX nor PDCSAP_FLUX, so the table is found but has no flux column the
  // reader knows.
  no_flux.flux_columns = {"FLUX"};
  write_fits(dir / "no_flux.fits", no_flux);
  InputOptions only_filter = csv_options();
  only_filter.filter_column = "filtercode";
  InputOptions bad_value = csv_options();
  bad_value.filter_column = "filtercode";
  // A filter that mixed.csv lacks; the message must list the ones it has.
  bad_value.filter_value = "zi";
  InputOptions quality = csv_options();
  quality.quality_column = "q";
  InputOptions rejected = csv_options();
  rejected.quality_column = "rejected_by_photometry";
  struct Case {
    const char* what;
    const char* file;
    InputOptions options;
    std::vector<std::string> message;
  };
  const std::vector<Case> cases = {
      {"mixed filters",
       "mixed.csv",
       csv_options(),
       {"mixed.csv", "filtercode", "several filters (zg, zr)", "--filter-column filtercode --filter-value"}},
      {"unknown filter value",
       "mixed.csv",
       bad_value,
       {"mixed.csv", "filtercode", "\"zi\"", "--filter-value", "\"zg\", \"zr\""}},
      {"filter column alone", "mixed.csv", only_filter, {"--filter-value", "--filter-column"}},
      {"NaN without --drop-missing",
       "gaia.csv",
       csv_options(),
       {"gaia.csv, line 3, column \"mag\"", "NaN", "--drop-missing"}},
      {"ECSV", "ecsv.ecsv", csv_options(), {"ecsv.ecsv", "ECSV", "comma-separated tables", "FITS"}},
      {"VOTable", "votable.xml", csv_options(), {"votable.xml", "XML", "comma-separated tables", "FITS"}},
      {"HDF5", "table.h5", csv_options(), {"table.h5", "HDF5", "FITS"}},
      {"quality not a number", "flagged.csv", quality, {"flagged.csv, line 2, column \"q\"", "bad"}},
      {"too few left after flags",
       "gaia_flags.csv",
       rejected,
       {"gaia_flags.csv", "10 of 30 rows are left", "20 flagged", "at least 20"}},
      {"FITS without a table", "image.fits", csv_options(), {"image.fits", "no binary table", "LIGHTCURVE"}},
      {"FITS without the flux column", "no_flux.fits", csv_options(), {"no_flux.fits", "SAP_FLUX", "LIGHTCURVE"}},
  };
  for (const Case& c : cases) {
    // Reading alone accepts a short table, as the two rows kept in the CSV test show, so the row
    // count is refused by require_enough_rows. Both calls sit in one lambda, and the expected
    // parts tell which refusal came.
    const std::string message = input_error_of([&] { require_enough_rows(read_time_series(dir / c.file, c.options)); });
    for (const std::string& part : c.message) EXPECT_THAT(message, HasSubstr(part)) << c.what;
  }
}

}  // namespace
}  // namespace cbfit::prepare
