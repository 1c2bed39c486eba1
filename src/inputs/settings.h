#pragma once
// The run settings "data.json": one JSON object, the program's only configuration.
//
// A run reads the file once, with read_run_settings, into a RunSettings value that the layers
// receive: the object as read, and the typed values of the keys that every run checks before it
// reads anything else. Lookups throw cbfit::InputError naming the file and the key when a key is
// missing or its value has the wrong form. A byte-order mark before the object is accepted.
#include <cstddef>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "parameters/parameters.h"

namespace cbfit {

inline constexpr double kDefaultSigma = 0.001;

// A Gaussian prior on a shared parameter, in the parameter's units; sd > 0.
struct GaussianPrior {
  double mean = 0.0;
  double sd = 1.0;
};

// The run settings, read once and checked. The optional keys, all absent by default:
//   "both_conventions"  true or false: fit both half-cycle conventions of phase 0 and keep the one
//                       the data prefer;
//   "phase_offset"      [low, high] in cycles, within [-0.5, 0.5]: fit one phase offset added to
//                       every observed phase;
//   "error_scale"       [low, high], 0 < low: fit one factor per band multiplying its errors;
//   "priors"            {"<shared parameter>": [mean, sd], ...}: Gaussian priors inside the ranges
//                       (the parameter's range key is then required and holds the mean; sd > 0).
struct RunSettings {
  nlohmann::json document = nlohmann::json::object();  // the object as read
  bool phase_shift = false;
  double default_sigma = kDefaultSigma;
  bool both_conventions = false;
  std::optional<Range> phase_offset;
  std::optional<Range> error_scale;
  std::map<std::string, GaussianPrior, std::less<>> priors;  // by shared-parameter name
};

// Checks the object's keys above (after "phase_shift" and "default_sigma", in that order).
[[nodiscard]] RunSettings parse_run_settings(nlohmann::json document);
// read_settings, then parse_run_settings.
[[nodiscard]] RunSettings read_run_settings(const std::filesystem::path& path = "data.json");

// The deepest nesting of arrays and objects accepted in the file (the top-level object counts).
inline constexpr std::size_t kMaxSettingsDepth = 64;
// The most bytes of a value that an error message quotes.
inline constexpr std::size_t kMaxQuotedSettingBytes = 80;

// Reads the whole file. Throws InputError when it is missing, unreadable, not JSON, not an
// object, or nested deeper than kMaxSettingsDepth (naming the top-level key).
[[nodiscard]] nlohmann::json read_settings(const std::filesystem::path& path = "data.json");

// A value as a message quotes it: its JSON text, cut after kMaxQuotedSettingBytes bytes (at a
// character boundary) with "... (<n> bytes in all)" appended.
[[nodiscard]] std::string quoted_setting(const nlohmann::json& value);

// The truth of a JSON value: false, null, 0, "", [] and {} are false; everything else is true.
[[nodiscard]] bool json_truth(const nlohmann::json& value) noexcept;

// "phase_shift", required, taken by its truth.
[[nodiscard]] bool setting_phase_shift(const nlohmann::json& settings);
// "default_sigma", a positive number, 0.001 when absent.
[[nodiscard]] double setting_default_sigma(const nlohmann::json& settings);
// The value under `key`; InputError when the key is missing.
const nlohmann::json& require_setting(const nlohmann::json& settings, std::string_view key);
// A range: an array of exactly two finite numbers, low first, low <= high, high - low finite.
[[nodiscard]] Range setting_range(const nlohmann::json& settings, std::string_view key);
// A positive whole number (a JSON integer, or a real number with no fractional part).
[[nodiscard]] std::size_t setting_count(const nlohmann::json& settings, std::string_view key);
// "threads", optional: the most worker threads of stage 2, a positive whole number as for
// setting_count; nothing when the key is absent (then the machine's cores bound the pool).
[[nodiscard]] std::optional<std::size_t> setting_threads(const nlohmann::json& settings);

}  // namespace cbfit
