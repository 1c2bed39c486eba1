#pragma once
// From a survey time series of one band to the phase-folded, normalised light curve that cbfit
// fits. The steps, in order:
//   1. fold: phase = ((t - T0) / P) mod 1, in [0, 1);
//   2. magnitudes to flux: F = 10^(-0.4 (m - m_ref)) with m_ref the brightest magnitude read,
//      sigma_F = 0.4 ln(10) F sigma_m (first-order propagation); fluxes pass unchanged;
//   3. a Fourier series through the points, its order chosen by BIC (periodic_model.h); with
//      segments (nights, seasons, sectors), one flux factor per segment is fitted with it, by
//      turns (series, then each segment's factor, until the factors settle), the factor of the
//      segment with the most points held at 1, and the fluxes divided by them from then on;
//   4. outlier rejection: with z = (F - model) / sigma_F and s = 1.4826 MAD(z) over the kept
//      points (the robust standard deviation of the normalised residuals, so the cut holds
//      whether or not the given errors are to scale), points with |z - median(z)| > k s are
//      rejected; the series is refitted and the test repeated on all points until the kept set
//      no longer changes (at most 20 rounds);
//   4b. optionally, period refinement: the period within +-delta (relative) of the given one that
//      gives the least chi^2 with the series' order held, found on a grid that drifts the phases by
//      0.005 cycles across the time span and refined by golden section; then steps 1-4 again;
//   5. optionally, epoch refinement: T0 moves to the series' deepest minimum (the primary), so
//      that the model's minimum falls at phase 0; the points are refolded and the series refitted;
//   6. normalisation: fluxes and errors are divided by the series' maximum, so the model's
//      maximum is 1;
//   7. optionally, binning into N equal phase bins: per bin the mean phase and mean flux of its
//      kept points, with error = sample standard deviation / sqrt(count) (from the scatter);
//      bins with fewer than 3 points are dropped; more bins than the kept points can fill (fewer
//      than kMinPoints bins left, or more bins than kept points / 3) is an error naming --bins.
// Times, period and epoch share one unit (days, say); phases are in cycles.
// Value types only; no I/O. Errors: cbfit::InputError for data that cannot be prepared, with the
// message naming `source` (the input file) and the rule that was broken.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "inputs/light_curve.h"
#include "prepare/periodic_model.h"

namespace cbfit::prepare {

// The fewest points a band needs, before and after outlier rejection: enough for a series of
// order 2 with three points per coefficient, and for a robust scatter.
inline constexpr std::size_t kMinPoints = 20;
// The fewest points that a phase bin needs to be kept.
inline constexpr std::size_t kMinBinPoints = 3;

struct TimeSeries {
  std::string source;  // names the data in messages (the input file)
  std::vector<double> time;
  std::vector<double> value;      // magnitudes or fluxes
  std::vector<double> err;        // their standard deviations, positive
  std::vector<std::size_t> line;  // input line of each point (for messages), may be empty
  // Segment of each point (0 .. segment_names.size() - 1), or empty for a single segment.
  std::vector<std::size_t> segment;
  std::vector<std::string> segment_names;
  std::string time_system = "unknown";  // as ephemeris.json states it ("BTJD", "BKJD", ...)
  bool fluxes_only = false;             // the format holds fluxes (FITS light curves): never magnitudes
};

// The fewest points a segment needs for its own zero point.
inline constexpr std::size_t kMinSegmentPoints = 10;

// Splits the points into segments at every gap in time longer than `gap` (unit of the times):
// fills series.segment and series.segment_names ("1", "2", ... in time order). A segment of
// fewer than kMinSegmentPoints points joins the one before it (the first joins the next), so
// that every zero point rests on enough points. gap > 0.
void split_segments_at_gaps(TimeSeries& series, double gap);

struct PrepareSettings {
  double period = 0.0;         // > 0, unit of the times
  double epoch = 0.0;          // time of primary minimum
  bool magnitudes = true;      // values are magnitudes (else fluxes)
  double clip_sigma = 4.0;     // k of step 4, > 0
  std::size_t max_order = 12;  // highest Fourier order tried, >= 1
  std::size_t bins = 0;        // 0: no binning
  bool refine_epoch = false;
  double refine_period = 0.0;  // delta of step 4b, relative; 0: the period is kept
};

struct SegmentOffset {
  std::string name;
  std::size_t points = 0;  // kept points in it
  double factor = 1.0;     // the fitted flux factor (observed = factor x corrected)
};

struct PreparedCurve {
  LightCurve curve;  // Phase, Flux, err as cbfit reads them, sorted by phase
  // All input points, folded (with the refined epoch when asked) and normalised, for the figure.
  std::vector<double> phase, flux, err;
  std::vector<bool> rejected;           // per input point
  FourierSeries model;                  // normalised: its maximum is 1
  double period = 0.0;                  // the period used for the final folding
  double epoch = 0.0;                   // the epoch used for the final folding
  double epoch_shift_cycles = 0.0;      // refined minus given epoch, in cycles
  double max_flux = 0.0;                // the series' maximum in input flux units (F of step 2)
  std::optional<double> max_magnitude;  // for magnitudes: the magnitude at the series' maximum
  double chi_square_reduced = 0.0;      // of the final fit over the kept points
  double robust_scatter = 0.0;          // s of step 4 in the last round
  double largest_phase_gap = 0.0;       // widest empty stretch of phase among the kept points, cycles
  std::size_t rejected_count = 0;
  std::size_t bins_dropped = 0;
  std::size_t clip_rounds = 0;
  std::vector<SegmentOffset> segments;  // empty without segments
  std::vector<std::size_t> segment;     // per input point, as given (empty without segments)
  double period_error = 0.0;            // with period refinement: 1 sigma from the chi^2 curvature, else 0
  // With epoch refinement: 1 sigma of T0, from the error of the model's slope at its minimum
  // (coefficient covariance scaled by the reduced chi^2) over its curvature there, and, with a
  // refined period, the period's error carried over the cycles between T0 and the data's middle
  // (added in quadrature; their correlation neglected). Else 0.
  double epoch_error = 0.0;
  // The minima of the normalised model: the deepest at phase_primary, the deepest of the opposite
  // half-cycle (0.25 to 0.75 cycles away) at phase_secondary; depths are 1 - model there, and
  // depth_difference_error the 1-sigma error of their difference (coefficient covariance scaled
  // by the reduced chi^2).
  double phase_primary = 0.0, phase_secondary = 0.5;
  double depth_primary = 0.0, depth_secondary = 0.0, depth_difference_error = 0.0;
};

// Runs steps 1-7. InputError (naming `series.source`) for fewer than kMinPoints points before or
// after rejection, a non-positive or non-finite error, data that cannot fix even a first-order
// series, a segment with fewer than kMinSegmentPoints kept points, a period search wider than
// its grid may be, or bins the points cannot fill (naming --bins); std::invalid_argument for
// settings outside their stated ranges (checked by the caller).
[[nodiscard]] PreparedCurve prepare_light_curve(const TimeSeries& series, const PrepareSettings& settings);

// ((t - epoch) / period) mod 1, in [0, 1).
[[nodiscard]] double fold_phase(double time, double period, double epoch) noexcept;

}  // namespace cbfit::prepare
