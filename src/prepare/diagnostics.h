#pragma once
// The decisions and checks around one band's preparation: which ephemeris it is folded with (the
// folder's, a given one, or the periodogram's), the ephemeris written afterwards, and the warnings
// a user can act on. Value types, no I/O (the caller prints and writes).
// Errors: InputError when the series' time system differs from that of the folder's ephemeris.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "prepare/ephemeris.h"
#include "prepare/light_curve_prep.h"
#include "prepare/options.h"
#include "prepare/period_search.h"

namespace cbfit::prepare {

// Thresholds of the warnings.
inline constexpr double kWarnReducedChiSquare = 2.0;
inline constexpr double kWarnPhaseGap = 0.1;
// Minima whose depths differ by less than this fraction of the deeper one, or by less than three
// times the error of the difference, leave the convention of the primary open.
inline constexpr double kWarnDepthFraction = 0.05;
// A periodogram runner-up with at least this share of the best peak's power (PDM: of its
// 1 - theta) makes the period uncertain.
inline constexpr double kWarnRunnerUpPower = 0.9;

struct EphemerisPlan {
  PrepareSettings settings;            // what prepare_light_curve runs with
  std::string method;                  // "given", "refined" or "periodogram"
  std::optional<Ephemeris> folder;     // the folder's ephemeris, when it is taken as it is
  std::optional<PeriodSearch> search;  // when the periodogram ran
  std::vector<std::string> bands;      // the bands already folded with the ephemeris
};

// Chooses the ephemeris (and takes a flux-only format's values as fluxes): the folder's (unless --new-ephemeris), else
// the given period (the epoch found at the deepest minimum when not given), else the periodogram's (then refined).
// Appends a warning when a given --period or --epoch is set aside for the folder's, and when a new ephemeris replaces
// one that other bands were folded with.
[[nodiscard]] EphemerisPlan plan_ephemeris(const PrepareCommand& cmd, const TimeSeries& series,
                                           const std::optional<Ephemeris>& folder, std::vector<std::string>& warnings);

// The ephemeris to write after the band is prepared with the plan (times in `time_system`).
[[nodiscard]] Ephemeris final_ephemeris(const EphemerisPlan& plan, const PreparedCurve& prepared,
                                        const std::string& band, const std::string& time_system);

// The report lines about the ephemeris (each starting with two blanks, ending with a line break).
[[nodiscard]] std::string report_ephemeris(const EphemerisPlan& plan, const PreparedCurve& prepared,
                                           const Ephemeris& ephemeris);

// Warnings about the prepared curve: reduced chi^2 above kWarnReducedChiSquare; for a period not
// from the periodogram, one the data would rather have doubled or halved; minima alike in depth
// (only when neither of the two before is raised: on a curve folded wrongly the minima say
// nothing); a phase gap above kWarnPhaseGap; for a period from the periodogram, a runner-up
// nearly as strong (kWarnRunnerUpPower).
void append_curve_warnings(const PrepareCommand& cmd, const EphemerisPlan& plan, const TimeSeries& series,
                           const PreparedCurve& prepared, std::vector<std::string>& warnings);

// The star's name for the figure: the folder's own name (its absolute path's last part).
[[nodiscard]] std::string star_name(const std::filesystem::path& star_dir);

}  // namespace cbfit::prepare
