/*
 * Turns the arguments of cbfit-prepare into a checked PrepareCommand and holds the text that
 * --help prints. The reader in command_line splits the arguments by a small grammar and hands each
 * option to a callback, which offers it to three groups of options in turn until one knows it.
 * Column names wait in a ColumnChoice until all arguments are read, because their defaults depend
 * on --flux, wherever it stands. Rules that join several options are likewise tested only at the
 * end, so the order of options is free. Bad input ends in an InputError that points to the help.
 */
#include "prepare/options.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "inputs/csv_table.h"
#include "util/command_line.h"
#include "util/errors.h"

namespace cbfit::prepare {
namespace {

// Being [[noreturn]], it lets callers go on as if the test had passed, with no return of their own
// after it. fail("--band", "is required") gives "option --band: is required (see cbfit-prepare
// --help)".
[[noreturn]] void fail(std::string_view option, std::string_view what) {
  throw InputError("option " + std::string(option) + ": " + std::string(what) + " (see cbfit-prepare --help)");
}

// Does not test the sign, so an epoch may be zero or negative; options that need more go through
// positive_value. The dereference is reached only when parse_number gave a value.
double number_value(std::string_view option, std::string_view text) {
  const std::optional<double> v = parse_number(text);
  if (!v) fail(option, "'" + std::string(text) + "' is not a number");
  return *v;
}

double positive_value(std::string_view option, std::string_view text) {
  const double v = number_value(option, text);
  // Written as a negated comparison so that a NaN would be refused along with zero and negative
  // numbers; v <= 0.0 would let it pass.
  if (!(v > 0.0)) fail(option, "must be positive, got " + std::string(text));
  return v;
}

// The minimum is inclusive, and each caller passes the lowest count it accepts.
std::size_t count_value(std::string_view option, std::string_view text, std::size_t minimum) {
  std::size_t v = 0;
  // from_chars stops at the first character that is not a digit, so "12x" yields 12 without an
  // error; comparing end with the end of the text is what refuses it. Empty text, a sign or a
  // leading space sets ec, and so does a number too large for size_t.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < minimum)
    fail(option, "must be a whole number of at least " + std::to_string(minimum) + ", got '" + std::string(text) + "'");
  return v;
}

// Flags take no value; --help or -h anywhere asks for the help text alone.
command_line::Grammar prepare_grammar() {
  command_line::Grammar g;
  // Keep this list in step with apply_flag, whose last branch takes whatever name it does not test
  // for: a flag added here alone would switch on drop_missing. Options with a value are not
  // listed, so telling known from unknown ones is left to the callback in parse_command_line.
  g.flags = {"--flux", "--refine-epoch", "--no-plot", "--new-ephemeris", "--drop-missing"};
  g.help = {"--help", "-h"};
  g.help_anywhere = true;
  // This message and the next are worded like those of fail(), since the text of a UsageError
  // reaches the user unchanged.
  g.not_an_option = "option {}: is not an option; every value follows its option's name (see cbfit-prepare --help)";
  g.missing_value = "option {}: needs a value (see cbfit-prepare --help)";
  return g;
}

// The column names and the kind of values the options chose (defaults filled in later).
struct ColumnChoice {
  bool flux = false;
  // Empty means that the option was not given. set_columns needs that difference twice: to fill in
  // a default, and to record whether the user chose the name.
  std::optional<std::string> time, value, err;
};

// Has no way to report an unknown name; it relies on being called only for options that came
// without a value, which the grammar limits to its flags.
void apply_flag(std::string_view option, PrepareCommand& cmd, ColumnChoice& columns) {
  if (option == "--flux")
    columns.flux = true;
  else if (option == "--refine-epoch")
    cmd.settings.refine_epoch = true;
  else if (option == "--no-plot")
    cmd.plot = false;
  else if (option == "--new-ephemeris")
    cmd.new_ephemeris = true;
  else
    cmd.input.drop_missing = true;
}

// The input, band and output options; false for another option.
bool apply_input_option(std::string_view option, std::string_view value, PrepareCommand& cmd, ColumnChoice& columns) {
  // Each branch assigns, so if an option arrives twice the later value stands. The texts are
  // stored unchecked here; empty or conflicting ones are caught in check_option_combinations.
  if (option == "--input") {
    cmd.input_file = value;
  } else if (option == "--band") {
    cmd.band = value;
  } else if (option == "--out") {
    cmd.star_dir = value;
  } else if (option == "--filter-column") {
    cmd.input.filter_column = value;
  } else if (option == "--filter-value") {
    cmd.input.filter_value = std::string(value);
  } else if (option == "--quality-column") {
    cmd.input.quality_column = value;
  } else if (option == "--segment-column") {
    cmd.input.segment_column = value;
  } else if (option == "--segment-gap") {
    // Because only positive values get through, a gap above 0 can serve as the sign that the
    // option was given, both in check_option_combinations and in run.
    cmd.segment_gap = positive_value(option, value);
  } else if (option == "--time-system") {
    cmd.input.time_system = value;
  } else if (option == "--time-column") {
    columns.time = value;
  } else if (option == "--value-column") {
    columns.value = value;
  } else if (option == "--err-column") {
    columns.err = value;
  } else {
    // Not an error yet: false sends the option on to the next group.
    return false;
  }
  return true;
}

// The ephemeris and period search options; false for another option.
bool apply_ephemeris_option(std::string_view option, std::string_view value, PrepareCommand& cmd) {
  if (option == "--period") {
    cmd.settings.period = positive_value(option, value);
    // Recorded apart from the value so that later code can tell a period the user typed from one
    // that was never set.
    cmd.period_given = true;
  } else if (option == "--epoch") {
    // Any number is a valid epoch, 0 included, so no value could mark a missing one; epoch_given
    // does that.
    cmd.settings.epoch = number_value(option, value);
    cmd.epoch_given = true;
  } else if (option == "--min-period") {
    // Compared with the maximum only after all options are read, as either may keep its default or
    // come later.
    cmd.search.min_period = positive_value(option, value);
  } else if (option == "--max-period") {
    cmd.search.max_period = positive_value(option, value);
  } else if (option == "--period-search") {
    // The match is exact, so "LS" is refused.
    if (value == "ls")
      cmd.search.method = PeriodogramMethod::lomb_scargle;
    else if (value == "pdm")
      cmd.search.method = PeriodogramMethod::phase_dispersion;
    else
      fail(option,
           "must be ls (Lomb-Scargle) or pdm (phase dispersion minimisation), got '" + std::string(value) + "'");
  } else {
    return false;
  }
  return true;
}

// The preparation and starting-file options; false for another option.
bool apply_preparation_option(std::string_view option, std::string_view value, PrepareCommand& cmd) {
  if (option == "--refine-period") {
    cmd.settings.refine_period = positive_value(option, value);
    // Keeps the lower end of the search, P (1 - D), above half the period: with P = 2 and D = 0.49
    // it is 1.02, while 0.5 would reach 1, the halved period itself. Zero was refused already,
    // since in the settings it means that the period is kept.
    if (cmd.settings.refine_period >= 0.5)
      fail(option, "must be below 0.5 (a relative half-width), got " + std::string(value));
  } else if (option == "--clip") {
    cmd.settings.clip_sigma = positive_value(option, value);
  } else if (option == "--max-order") {
    // At least 1, as PrepareSettings requires: a series needs its first order.
    cmd.settings.max_order = count_value(option, value, 1);
  } else if (option == "--bins") {
    // A typed 0 is refused, although 0 in the settings stands for no binning; leaving the option
    // out is the way to ask for that.
    cmd.settings.bins = count_value(option, value, 1);
  } else if (option == "--t1") {
    // Checked only for being positive, not against the range of t1 that the help states.
    cmd.starting.t1 = positive_value(option, value);
  } else if (option == "--walkers") {
    // One option sets both stages, so they cannot be given different numbers of walkers here.
    cmd.starting.walkers1 = cmd.starting.walkers2 = count_value(option, value, 2);
  } else if (option == "--steps1") {
    // The help says "> 500" and the minimum is inclusive, hence 501: 500 fails and 501 passes.
    // Change both places together.
    cmd.starting.steps1 = count_value(option, value, 501);
  } else if (option == "--steps2") {
    cmd.starting.steps2 = count_value(option, value, 1);
  } else if (option == "--threads") {
    cmd.starting.threads = count_value(option, value, 1);
  } else {
    return false;
  }
  return true;
}

// The options that need others, or exclude each other.
void check_option_combinations(const PrepareCommand& cmd) {
  // The first broken rule throws, so the user sees one message at a time, with the required
  // options ahead of the rest.
  if (cmd.input_file.empty()) fail("--input", "is required: the time-series table of the band");
  if (cmd.band.empty()) fail("--band", "is required: the band's name, which selects its models");
  // The reverse is allowed: a period without an epoch leaves T0 to be found from the model.
  if (cmd.epoch_given && !cmd.period_given)
    fail("--epoch", "needs --period (a periodogram finds both, or neither is given)");
  // Equal limits fail as well, since they leave no range to search. With the default maximum of 2
  // that the help states, --min-period 3 alone ends here, and the message names --max-period
  // because that is the option to add.
  if (!(cmd.search.max_period > cmd.search.min_period))
    fail("--max-period", "must be above --min-period (" + std::to_string(cmd.search.min_period) + ")");
  // Comparing the two has_value() results is an exclusive or: both or neither pass. The message
  // names the absent one, so a column without a value is answered with --filter-value.
  if (cmd.input.filter_column.has_value() != cmd.input.filter_value.has_value())
    fail(cmd.input.filter_column ? "--filter-value" : "--filter-column",
         "is needed with the other of --filter-column and --filter-value");
  // Both would define the segment of each point, and a series holds only one set of segments.
  if (cmd.segment_gap > 0.0 && cmd.input.segment_column)
    fail("--segment-gap", "and --segment-column exclude each other");
  // The band becomes part of file names such as Input_Data/BAND.csv, so "a/b" would point into a
  // directory Input_Data/a. Both kinds of separator are refused on every platform.
  if (cmd.band.find_first_of("/\\") != std::string::npos) fail("--band", "must not contain a path separator");
}

// The column names, their defaults following --flux.
void set_columns(const ColumnChoice& columns, PrepareCommand& cmd) {
  // Runs after all options are read; a --flux at the end of the line still changes the defaults of
  // the value and error columns. An explicit name wins over either default.
  const bool flux = columns.flux;
  cmd.settings.magnitudes = !flux;
  cmd.columns.time = columns.time.value_or("time");
  cmd.columns.value = columns.value.value_or(flux ? "flux" : "mag");
  cmd.columns.err = columns.err.value_or(flux ? "flux_err" : "mag_err");
  // Copies the finished names, so it must follow the three assignments above.
  cmd.input.columns = cmd.columns;
  // Taken from ColumnChoice, because cmd.columns holds a name in every case by now. A user who
  // types "mag" counts as having chosen it, though it equals the default.
  cmd.input.value_column_given = columns.value.has_value();
  cmd.input.err_column_given = columns.err.has_value();
}

}  // namespace

// A caller must look at help first: when it is set, the command comes back unchecked and without
// column names, possibly with some options applied. Otherwise each rule in this file has been
// tested.
PrepareCommand parse_command_line(std::span<const std::string_view> args) {
  PrepareCommand cmd;
  ColumnChoice columns;
  const auto apply = [&](const std::string& option_text, const std::optional<std::string>& value_text) {
    const std::string_view option = option_text;
    // No value text means a flag; everything else goes to the three groups.
    if (!value_text) {
      apply_flag(option, cmd, columns);
      return;
    }
    const std::string_view value = *value_text;
    // The chain stops at the first group that returns true, and only a name refused by all three
    // is reported as unknown. A known option with a bad value never gets that far, because its
    // group throws.
    if (!apply_input_option(option, value, cmd, columns) && !apply_ephemeris_option(option, value, cmd) &&
        !apply_preparation_option(option, value, cmd))
      fail(option, "is not known");
  };
  try {
    // read_options returns false when help was asked for, hence the negation.
    cmd.help =
        !command_line::read_options(std::vector<std::string>(args.begin(), args.end()), prepare_grammar(), apply);
  } catch (const command_line::UsageError& e) {
    // Turned into the error type that fail() throws, so callers have a single type to handle for a
    // bad command line.
    throw InputError(e.what());
  }
  // Leaves before the checks, or --help alone would be answered with a complaint about the missing
  // --input.
  if (cmd.help) return cmd;
  check_option_combinations(cmd);
  set_columns(columns, cmd);
  return cmd;
}

namespace {

// Printed exactly as typed, line breaks and spacing included. Defaults and limits are plain text
// here, not taken from the code, so a change in set_columns or in the apply functions has to be
// repeated by hand.
std::string options_help() {
  return R"(Required:
  --input FILE         the band's time series: a comma-separated table with a header row, or a
                       FITS binary table (TESS/Kepler light curve: HDU LIGHTCURVE, TIME,
                       PDCSAP_FLUX or SAP_FLUX and its _ERR, QUALITY; NaN and flagged rows dropped)
  --band BAND          band name; selects the models (O_model/BAND_lc.onnx, BAND_pblum.onnx)
Ephemeris:
  --period P           orbital period, > 0, in the unit of the times (days, say); without it
                       (and without an ephemeris.json) a periodogram finds it
  --epoch T0           a time of primary minimum, same unit; without it T0 is found at the
                       model's deepest minimum
  --new-ephemeris      replace the folder's ephemeris.json instead of folding with it
  --min-period P, --max-period P   the periods a periodogram considers (default 0.1, 2)
  --period-search M    ls (Lomb-Scargle, default) or pdm (phase dispersion minimisation)
Input:
  --time-column NAME   default "time" ("TIME" in FITS)
  --value-column NAME  default "mag" ("flux" with --flux; FITS: PDCSAP_FLUX, else SAP_FLUX)
  --err-column NAME    default "mag_err" ("flux_err" with --flux; FITS: the value column's
                       name + "_ERR"); errors must be positive
  --flux               the values are fluxes (any scale) instead of magnitudes (FITS: always)
  --filter-column NAME --filter-value V   take only the rows whose NAME is V (one band of a
                       table that holds several; a table with a column named filter,
                       filtercode, band, passband or fid of several values needs them)
  --quality-column NAME  drop the rows whose NAME is nonzero or true (FITS: QUALITY by default;
                       none: keep all)
  --drop-missing       drop the rows whose value or error is empty, NaN or null (counted);
                       without it such a cell is an error
  --time-system TEXT   the times' system, stated in ephemeris.json (FITS: from the header)
  --segment-gap DAYS   one zero point per segment, segments split at gaps longer than DAYS
  --segment-column NAME  one zero point per value of column NAME
Preparation:
  --clip K             outlier cut in robust sigmas (default 4)
  --max-order N        highest Fourier order tried (default 12)
  --bins N             bin the kept points into N equal phase bins (default: no binning)
  --refine-epoch       move T0 to the model's primary minimum
  --refine-period D    search the period within +-D (relative, e.g. 1e-4) for the least chi^2
  --no-plot            do not draw prepare_BAND.png
Starting files (written only when missing):
  --t1 K               fix t1 at K kelvin (for instance from a spectrum or colour); else t1 is free
  --walkers N          walkers of both stages (default 40)
  --steps1 N           stage-1 steps, > 500 (default 3000)
  --steps2 N           stage-2 steps (default 500)
  --threads N          the "threads" key: at most N worker threads in stage 2
Output folder:
  --out DIR            the star's run folder (default: the working directory)

)";
}

// The 20 points and the 3 points per bin repeat kMinPoints and kMinBinPoints as text and must be
// changed with them. As an example of the limits, a series of order N has 2N + 1 coefficients, so
// 20 points at 3 per coefficient allow order 2 (15 points) but not order 3 (21); and --bins 50
// needs at least 150 kept points.
std::string steps_help() {
  return R"(Steps:
  1. Fold: phase = ((t - T0) / P) mod 1.
  2. Magnitudes to flux: F = 10^(-0.4 (m - m_ref)), m_ref the brightest magnitude read;
     sigma_F = 0.4 ln(10) F sigma_m. Fluxes are taken as they are.
  3. Model: a Fourier series in the phase, fitted by weighted least squares (weights 1/sigma^2);
     its order (1 to N, keeping at least 3 points per coefficient) has the lowest
     BIC = chi^2 + (2 order + 1) ln(n). With segments, one flux factor per segment is fitted
     with it (the largest segment's held at 1), reported, and divided out before step 6.
  4. Outliers: z = (F - model) / sigma_F; with s = 1.4826 x the median absolute deviation of z over
     the kept points, a point with |z - median z| > K s is rejected. The model is refitted and the
     test repeated on all points until the kept set stays the same (at most 20 rounds). The
     number rejected is reported.
  4b. With --refine-period D: the period within P (1 +- D) of least chi^2 (model order held), on a
     grid whose steps drift the phases by 0.005 cycles across the time span, refined by golden
     section; then steps 1-4 again with it. The new P is reported.
  5. With --refine-epoch: T0 moves to the model's deepest minimum, so that it falls at phase 0;
     the points are refolded and the model refitted. The new T0 is reported.
  6. Normalise: fluxes and errors are divided by the model's maximum, so the model peaks at 1.
  7. With --bins N: per bin the mean phase and mean flux of its kept points, error = sample
     standard deviation / sqrt(count); bins with fewer than 3 points are dropped. More bins
     than the points fill (over count / 3, or fewer than 20 rows left) is an error.
  A band needs at least 20 points, before and after rejection.
  Without --period: a periodogram's best peak p, and the rule for contact binaries: P = 2p when
  the halves of the fold at 2p differ or the fold at p shows one wave per cycle, else P = p;
  then P is refined as with --refine-period and T0 found as with --refine-epoch.

)";
}

// The thresholds and parameter ranges are typed in as text, so nothing here follows a change in
// the code that applies them. This is the last section and ends without the blank line that closes
// the others.
std::string warnings_and_outputs_help() {
  return R"(Warnings (one line each, on the error stream): reduced chi^2 above 2; minima alike in depth
(the convention of the primary is uncertain); a phase gap above 0.1 cycles; a given period the
data would rather have doubled or halved; a periodogram runner-up with 0.9 of the best peak's
power; a --period not used because the folder's ephemeris.json holds another.

Writes, in the --out folder:
  ephemeris.json        P, T0, time system, how they were found, and the bands folded with them
  Input_Data/BAND.csv   Phase, Flux, err (the kept points or the bins)
  prepare_BAND.png      folded points with error bars, the model, rejected points in red, and
                        the residuals from the model
  bandpass.txt          BAND appended when it is not listed yet
  data.json, Par_input.csv   only when missing: every range inside the models' validity box
                        (q 0.05-1, t1 4000-8000 K, incl 30-90, t2_t1 0.8-1.2, f 0-1, colat 0-180,
                        long 0-360, radius 0-60, relteff 0.7-1.3, l3 0-0.6); colat fixed at 90;
                        full posterior with a drawn seed, both conventions, a phase offset of
                        +-0.02 cycles and error scales 0.5-5
Exit status 0 on success, 1 on bad input (the message names the file, line, column or option).
)";
}

}  // namespace

// The sections are joined as they stand: this opening and the first two end in an empty line,
// which is what separates them. The text begins directly after the opening parenthesis, since a
// line break there would be printed.
std::string help_text() {
  return R"(cbfit-prepare: turns one band's survey time series into the folded, normalised light curve
that cbfit fits, in a star's run folder.

Usage:
  cbfit-prepare --input FILE --band BAND [--period P [--epoch T0]] [options]
Run it once per band, with the same --out folder; then run cbfit in that folder. The first band
fixes the star's ephemeris (ephemeris.json); later bands are folded with it.

)" + options_help() +
         steps_help() + warnings_and_outputs_help();
}

}  // namespace cbfit::prepare
