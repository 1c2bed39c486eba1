/*
 * Turns the results of a run into statistics and a JSON document. Sample columns become quantiles
 * and residuals become per-band goodness of fit; summary_json then arranges these with the run's
 * settings, and write_run_summary puts the text on disk. Undefined statistics travel as NaN
 * through the structs and become null only when the JSON is built. A separate reader loads a JSON
 * file that may be absent.
 */
#include "results/run_summary.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "fitting/stats.h"
#include "inputs/input_file.h"
#include "util/errors.h"
#include "util/text_files.h"

namespace cbfit {
namespace {

// JSON has no notation for NaN or infinity, so the null is put into the document itself rather
// than left to the text writer.
nlohmann::ordered_json number_or_null(double v) {
  return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

// Null has two sources here: a number that was not computed, and one that was but is not finite.
nlohmann::ordered_json optional_number(const std::optional<double>& v) {
  return v ? number_or_null(*v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json parameter_json(const ParameterSummary& p) {
  nlohmann::ordered_json j;
  j["name"] = p.name;
  j["unit"] = p.unit;
  j["free"] = p.free;
  j["value"] = number_or_null(p.value);
  const auto q = p.quantiles;
  j["median"] = q ? number_or_null(q->median) : nullptr;
  j["q16"] = q ? number_or_null(q->q16) : nullptr;
  j["q84"] = q ? number_or_null(q->q84) : nullptr;
  j["q2_5"] = q ? number_or_null(q->q2_5) : nullptr;
  j["q97_5"] = q ? number_or_null(q->q97_5) : nullptr;
  j["tau"] = optional_number(p.tau);
  j["rhat"] = optional_number(p.rhat);
  j["ess_bulk"] = optional_number(p.ess_bulk);
  j["ess_tail"] = optional_number(p.ess_tail);
  return j;
}

}  // namespace

// The match is on the whole name, so a column with a band in front, such as "g_l1", has no unit.
std::string parameter_unit(std::string_view name) {
  if (name == "t1") return "K";
  if (name == "incl" || name == "colat" || name == "long" || name == "radius") return "deg";
  if (name == "phase_offset") return "cycles";
  return "";
}

ParameterSummary::Quantiles column_quantiles(std::span<const double> values) {
  std::vector<double> sorted;
  sorted.reserve(values.size());
  // NaN compares false with everything, which breaks the ordering std::sort relies on, so it has
  // to go before the sort. Infinite values stay and sort to the ends.
  for (const double v : values)
    if (!std::isnan(v)) sorted.push_back(v);
  std::sort(sorted.begin(), sorted.end());
  // The values fill Quantiles by position, so their order must follow the declaration: median,
  // q16, q84, q2_5, q97_5.
  return {median_sorted(sorted), percentile_sorted(sorted, 16.0), percentile_sorted(sorted, 84.0),
          percentile_sorted(sorted, 2.5), percentile_sorted(sorted, 97.5)};
}

std::vector<BandFit> band_fits(const std::vector<LightCurve>& curves, std::span<const std::vector<double>> residuals,
                               std::span<const std::string> bands, const ParameterLayout& layout) {
  // The loops below index all four lists by band without further checks.
  if (curves.size() != residuals.size() || curves.size() != bands.size() || layout.l3.size() != curves.size())
    throw std::invalid_argument("band_fits: one light curve, residual list, name and l3 per band");
  // An entry without a fixed value is a free parameter; the third lights in `layout.l3` are read
  // the same way.
  std::size_t free_shared = 0;
  for (const auto& fixed : layout.shared) free_shared += fixed ? 0 : 1;
  const double shared_share =
      curves.empty() ? 0.0 : static_cast<double>(free_shared) / static_cast<double>(curves.size());
  std::vector<BandFit> fits;
  for (std::size_t b = 0; b < curves.size(); ++b) {
    const LightCurve& lc = curves[b];
    const std::vector<double>& r = residuals[b];
    if (r.size() != lc.size()) throw std::invalid_argument("band_fits: one residual per point");
    BandFit fit;
    fit.band = bands[b];
    fit.n_points = lc.size();
    double sum_squares = 0.0;
    for (std::size_t i = 0; i < r.size(); ++i) {
      const double z = r[i] / lc.err[i];
      fit.chi2 += z * z;
      sum_squares += r[i] * r[i];
    }
    fit.rms = r.empty() ? std::nan("") : std::sqrt(sum_squares / static_cast<double>(r.size()));
    // The count may be fractional. With 6 free shared parameters over 4 bands the share is 1.5, so
    // a band of 100 points with a free third light has 100 - 1.5 - 1 = 97.5 degrees of freedom.
    const double dof = static_cast<double>(lc.size()) - shared_share - (layout.l3[b] ? 0.0 : 1.0);
    // With zero or negative degrees of freedom the ratio has no meaning; chi2 itself is still
    // reported.
    fit.reduced_chi2 = dof > 0.0 ? fit.chi2 / dof : std::nan("");
    fits.push_back(std::move(fit));
  }
  return fits;
}

// An ordered_json object keeps its keys in the order of insertion, so the order of these
// statements is the order of keys in the file.
nlohmann::ordered_json summary_json(const RunSummary& s) {
  nlohmann::ordered_json j;
  j["format"] = "cbfit-summary";
  j["format_version"] = 1;
  j["cbfit_version"] = s.cbfit_version;
  j["status"] = "ok";
  j["models"] = s.models;
  // The settings are held in the key-sorting JSON type; going through text converts them to the
  // ordered type of this document. A null value, as for an absent ephemeris, survives the trip as
  // null.
  j["settings"] = nlohmann::ordered_json::parse(s.settings.dump());
  j["bands"] = s.bands;
  j["seed"] = s.seed;
  j["seed_drawn"] = s.seed_drawn;
  j["ephemeris"] = nlohmann::ordered_json::parse(s.ephemeris.dump());
  j["convention"] = nlohmann::ordered_json::parse(s.convention.dump());
  j["parameters"] = nlohmann::ordered_json::array();
  for (const ParameterSummary& p : s.parameters) j["parameters"].push_back(parameter_json(p));
  j["derived"] = nlohmann::ordered_json::array();
  for (const ParameterSummary& p : s.derived) j["derived"].push_back(parameter_json(p));
  j["band_fit"] = nlohmann::ordered_json::array();
  for (const BandFit& f : s.band_fit) {
    nlohmann::ordered_json b;
    b["band"] = f.band;
    b["n_points"] = f.n_points;
    b["chi2"] = number_or_null(f.chi2);
    b["reduced_chi2"] = number_or_null(f.reduced_chi2);
    b["rms"] = number_or_null(f.rms);
    b["error_scale"] = optional_number(f.error_scale);
    // Without a fitted model error scale the key is left out, unlike "error_scale", which is then
    // null.
    if (f.model_error_scale) b["model_error_scale"] = number_or_null(*f.model_error_scale);
    j["band_fit"].push_back(std::move(b));
  }
  j["r2"] = number_or_null(s.r2);
  if (!s.truth.is_null()) j["truth"] = s.truth;
  j["warnings"] = nlohmann::ordered_json::array();
  // Each inner pair starts with a string, so the braces build an object with two keys, not a
  // nested array.
  for (const RunWarning& w : s.warnings) j["warnings"].push_back({{"source", w.source}, {"message", w.message}});
  return j;
}

void write_run_summary(const RunSummary& summary, const std::filesystem::path& path) {
  // Text that is not valid UTF-8 (a band name from a file name) is replaced, never a failure.
  write_text_file(path, summary_json(summary).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

nlohmann::json optional_json_file(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code form reports trouble without throwing, and the returned nullptr becomes a JSON
  // null. An empty file does exist and fails in the parser, so it ends as an InputError.
  if (!std::filesystem::exists(path, error)) return nullptr;
  const std::string text = read_whole_file(path, "file");
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw InputError(path.string() + ": not valid JSON (" + e.what() + ")");
  }
}

}  // namespace cbfit
