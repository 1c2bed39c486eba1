#pragma once
// The command line of cbfit-prepare: option names, defaults and checks, and the help text.
// Errors: cbfit::InputError naming the option (and the value given) for an unknown option, a
// missing or malformed value, or a value outside its range.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "prepare/light_curve_prep.h"
#include "prepare/period_search.h"
#include "prepare/star_files.h"
#include "prepare/time_series_input.h"

namespace cbfit::prepare {

struct PrepareCommand {
  bool help = false;
  std::filesystem::path input_file;
  std::string band;
  std::filesystem::path star_dir = ".";
  ColumnNames columns;
  InputOptions input;  // how the table is read (columns included)
  PrepareSettings settings;
  bool period_given = false;   // else the folder's ephemeris, or the periodogram
  bool epoch_given = false;    // else T0 is found at the deepest minimum
  bool new_ephemeris = false;  // replace the folder's ephemeris instead of taking it
  PeriodSearchSettings search;
  double segment_gap = 0.0;  // > 0: segments split at gaps longer than this
  StartingRun starting;
  bool plot = true;
};

// Parses the arguments after the program name. With --help anywhere, returns help = true and
// checks nothing else.
[[nodiscard]] PrepareCommand parse_command_line(std::span<const std::string_view> args);

// The text printed by --help: usage, options with their defaults, and every step of the
// preparation.
[[nodiscard]] std::string help_text();

}  // namespace cbfit::prepare
