#pragma once
// The run summary "summary.json": every number of a completed run by name, for programs.
//
// Top-level keys, in this order: "format" ("cbfit-summary"), "format_version" (1), "cbfit_version",
// "status" ("ok"), "models", "settings", "bands", "seed", "seed_drawn", "ephemeris", "convention",
// "parameters", "derived", "band_fit", "r2", ("truth", only with complete truths), "warnings". A parameter is {"name",
// "unit", "free", "value", "median", "q16", "q84", "q2_5", "q97_5", "tau", "rhat", "ess_bulk", "ess_tail"}; the
// quantiles are null for a fixed parameter, "value" is its fixed value (else the median); tau,
// rhat and the ESS are null where they were not computed. Numbers that are not finite are null.
// Quantiles follow the program's statistics (fitting/stats.h) over the values that are not NaN,
// the same as "Par_output.csv".
//
// Goodness of fit per band (band_fits): chi2 = sum ((flux - model) / err)^2 at the best fit, over
// the observed uncertainties alone; its degrees of freedom are the band's points less the band's
// free parameters, which are its own free third light plus an equal share of the free shared
// parameters (free shared count / number of bands); rms = sqrt(mean residual^2), in flux units.
//
// Pure functions except write_run_summary. Errors: OutputError naming the file when it cannot be
// written; std::invalid_argument when sizes disagree.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "inputs/light_curve.h"
#include "parameters/layout.h"
#include "util/warning_log.h"

namespace cbfit {

struct ParameterSummary {
  std::string name;
  std::string unit;  // "" when none
  bool free = false;
  double value = 0.0;
  // Median and quantiles; nothing for a fixed parameter.
  struct Quantiles {
    double median = 0.0, q16 = 0.0, q84 = 0.0, q2_5 = 0.0, q97_5 = 0.0;
  };
  std::optional<Quantiles> quantiles;
  std::optional<double> tau, rhat, ess_bulk, ess_tail;
};

struct BandFit {
  std::string band;
  std::size_t n_points = 0;
  double chi2 = 0.0;
  double reduced_chi2 = 0.0;  // NaN (written as null) when the band has no degree of freedom
  double rms = 0.0;
  std::optional<double> error_scale;
  std::optional<double> model_error_scale;  // written only when fitted
};

struct RunSummary {
  std::string cbfit_version;
  nlohmann::ordered_json models;  // {"folder", "bands": {...}, "radius"}
  nlohmann::json settings;        // as read, defaults filled in
  std::vector<std::string> bands;
  std::uint64_t seed = 0;
  bool seed_drawn = false;
  nlohmann::json ephemeris;   // null when absent
  nlohmann::json convention;  // null when absent
  std::vector<ParameterSummary> parameters;
  std::vector<ParameterSummary> derived;
  std::vector<BandFit> band_fit;
  double r2 = 0.0;
  // When the settings' "truths" give every free parameter: the truth's place among the samples
  // ({"log_probability", "rank", "above_best", "scales"}), written after "r2"; null: left out.
  nlohmann::ordered_json truth;
  std::vector<RunWarning> warnings;
};

// The unit of a parameter or derived column by its name: "K" for t1, "deg" for incl, colat, long
// and radius, "cycles" for phase_offset, "" otherwise.
[[nodiscard]] std::string parameter_unit(std::string_view name);

// The summary of one column of samples (NaN values left out). A column with no value left gives
// NaN quantiles.
[[nodiscard]] ParameterSummary::Quantiles column_quantiles(std::span<const double> values);

// The per-band goodness of fit at the best fit; `residuals[b]` holds flux - model at the points of
// `curves[b]`.
[[nodiscard]] std::vector<BandFit> band_fits(const std::vector<LightCurve>& curves,
                                             std::span<const std::vector<double>> residuals,
                                             std::span<const std::string> bands, const ParameterLayout& layout);

[[nodiscard]] nlohmann::ordered_json summary_json(const RunSummary& summary);

// Writes summary_json (two-space indented, one line break at the end) to `path`.
void write_run_summary(const RunSummary& summary, const std::filesystem::path& path = "summary.json");

// The JSON content of `path`, or null when it does not exist. A file that is there but cannot be
// read or is not JSON: InputError naming it.
[[nodiscard]] nlohmann::json optional_json_file(const std::filesystem::path& path);

}  // namespace cbfit
