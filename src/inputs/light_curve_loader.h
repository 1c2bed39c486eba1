#pragma once
// The light-curve loader: a folder of phase-folded light-curve tables, one per band, turned into
// the light curves and the band names of the run, in the band order of the whole fit.
//
// Each entry directly inside the folder that is not itself a folder is one band's table; its band
// name is the file name less its last four characters. Such an entry must be a regular file (also
// through a symbolic link) of at most kMaxTableBytes (inputs/input_file.h); anything else, and a
// folder without any table, is an error, and so are two tables of one band name (both named).
// Band order: by "bandpass.txt" when it
// lists at least one name, otherwise by the file names in code-point order.
// Errors throw cbfit::InputError naming the file and, where it applies, the line and column.
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "inputs/light_curve.h"
#include "inputs/settings.h"

namespace cbfit {

struct LightCurveSet {
  std::vector<LightCurve> curves;
  std::vector<std::string> bands;
  // With "both_conventions" on: the same tables read with the opposite "phase_shift"; else empty.
  std::vector<LightCurve> opposite_curves;
};

// Where the loader looks, relative to the working directory unless given otherwise.
struct LightCurveFiles {
  std::filesystem::path settings = "data.json";
  std::filesystem::path bandpass = "bandpass.txt";
};

// Reads data.json ("phase_shift", "default_sigma"), then bandpass.txt (printing the warning on
// `console` when it does not exist), then every table of the folder `location`.
[[nodiscard]] LightCurveSet load_light_curves(const std::string& location, const LightCurveFiles& files = {},
                                              std::ostream* console = nullptr /* standard output */);
// The same with settings already read (files.settings is not read).
[[nodiscard]] LightCurveSet load_light_curves(const std::string& location, const RunSettings& settings,
                                              const LightCurveFiles& files = {}, std::ostream* console = nullptr);

// The pieces, exposed for tests.
[[nodiscard]] std::string band_name_of(std::string_view file_name);
// Orders the folder listing: by `bandpass_order` when it holds a name, else in code-point order.
[[nodiscard]] std::vector<std::string> order_files(const std::vector<std::string>& listing,
                                                   const std::vector<std::string>& bandpass_order);
// The names of a bandpass.txt text: one per line, trimmed of white space, blank lines skipped.
// Throws InputError naming `source` when the text is not valid UTF-8.
[[nodiscard]] std::vector<std::string> parse_bandpass(std::string_view text, const std::string& source);
// The floored half-cycle shift: (p - 0.5) - floor(p - 0.5).
[[nodiscard]] double shift_phase(double phase) noexcept;
// Reads one table: columns "Phase", "Flux" and, when present, "err" (else `default_sigma`);
// shifts the phases when asked; sorts by phase, then flux, then err. An uncertainty that is not
// positive, and a phase outside [0, 1] after the optional shift, are rejected, naming file, line
// and column. Reading needs little more memory than the columns it returns.
[[nodiscard]] LightCurve read_light_curve(const std::filesystem::path& path, bool phase_shift, double default_sigma);

inline constexpr std::string_view kBandpassMissingWarning = "警告: bandpass.txt文件未找到，将使用默认字母顺序";

}  // namespace cbfit
