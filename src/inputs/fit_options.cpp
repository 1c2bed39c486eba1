/*
 * Turns the optional uncertainty keys of the settings into checked structures, reporting a bad
 * value through fail, which names its key. read_fit_options settles "posterior" before
 * "model_error" and "moves", because full mode changes what those two come out as. The error scale
 * is read separately by read_model_error_scale, which looks up "posterior" itself, and
 * model_error_scale_range builds on that result.
 */
#include "inputs/fit_options.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "inputs/settings.h"
#include "util/errors.h"

namespace cbfit {
namespace {

// Being noreturn, it can end a function that returns a value, as in read_seed.
[[noreturn]] void fail(std::string_view key, const std::string& what) {
  throw InputError(key_place("data.json", key) + " " + what);
}

std::uint64_t read_seed(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Whole numbers written with a decimal point are exact below 2^53.
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Accepts 7.0 or 1e3 but not 7.5. From 2^53 on, neighbouring whole numbers can share one
    // double, so the seed used might differ from the one written.
    if (d >= 0.0 && d < 0x1p53 && std::floor(d) == d) return static_cast<std::uint64_t>(d);
  }
  fail("seed", "must be a whole number from 0 to 18446744073709551615");
}

double read_sigma(const nlohmann::json& value, const std::string& where) {
  if (!value.is_number()) fail("model_sigma", where + "must be a number");
  const double sigma = value.get<double>();
  // Written as a negation so that NaN, which fails every comparison, is refused as well.
  if (!(sigma >= 0.0) || !std::isfinite(sigma)) fail("model_sigma", where + "must be zero or positive");
  return sigma;
}

double positive_number(const nlohmann::json& value, std::string_view what) {
  if (!value.is_number() || !std::isfinite(value.get<double>()) || !(value.get<double>() > 0.0))
    fail("model_error_scale", std::string(what) + " must be a positive number, not " + quoted_setting(value));
  return value.get<double>();
}

}  // namespace

std::optional<ModelErrorScaleSetting> read_model_error_scale(const nlohmann::json& settings) {
  const auto it = settings.find("model_error_scale");
  if (it == settings.end()) return std::nullopt;
  // An absent "posterior" counts as "refine", so the scale is refused whatever its form unless
  // full mode is asked for explicitly.
  if (settings.value("posterior", nlohmann::json("refine")) != "full")
    fail("model_error_scale", "needs \"posterior\": \"full\"");
  ModelErrorScaleSetting out;
  constexpr std::string_view kForms =
      "must be a positive number, \"fitted\", \"shared\", or an object with \"median\", "
      "\"log_sd\", \"range\" and \"shared\"";
  if (it->is_number()) {
    // With a fixed scale, fitted stays false and range stays at its default, so callers must look
    // at fitted before using range.
    out.fixed = positive_number(*it, "as a fixed scale");
    return out;
  }
  if (it->is_string() && *it != "fitted" && *it != "shared")
    fail("model_error_scale", std::string(kForms) + ", not " + quoted_setting(*it));
  if (!it->is_string() && !it->is_object())
    fail("model_error_scale", std::string(kForms) + ", not " + quoted_setting(*it));
  // A string or an object both mean fitted; an empty object gives the same setting as "fitted".
  out.fitted = true;
  out.shared = *it == "shared";
  std::optional<Range> range;
  if (it->is_object()) {
    for (const auto& [name, value] : it->items()) {
      if (name == "median")
        out.median = positive_number(value, "\"median\"");
      else if (name == "log_sd")
        out.log_sd = positive_number(value, "\"log_sd\"");
      else if (name == "range") {
        // The shape is tested before any element is converted, so a wrong type ends in the message
        // below rather than in a library exception.
        const bool numbers = value.is_array() && value.size() == 2 && value[0].is_number() && value[1].is_number();
        const Range r = numbers ? Range{value[0].get<double>(), value[1].get<double>()} : Range{};
        // The upper bound needs its own finiteness test, since infinity would pass low < high.
        if (!numbers || !(r.low > 0.0) || !(r.low < r.high) || !std::isfinite(r.high))
          fail("model_error_scale", "\"range\" must be [low, high] with 0 < low < high, not " + quoted_setting(value));
        range = r;
      } else if (name == "shared") {
        if (!value.is_boolean()) fail("model_error_scale", "\"shared\" must be true or false");
        out.shared = value.get<bool>();
      } else
        fail("model_error_scale",
             "has no key \"" + name + "\" (it takes \"median\", \"log_sd\", \"range\" and \"shared\")");
    }
  }
  // Computed after the loop because "median" and "log_sd" may come in any order and both shape the
  // default. With the default 0.57 and 0.76 the range is 0.57 e^(-3.04) to 0.57 e^(3.04), about
  // 0.027 to 11.9.
  out.range = range.value_or(Range{out.median * std::exp(-4.0 * out.log_sd), out.median * std::exp(4.0 * out.log_sd)});
  return out;
}

Range model_error_scale_range(const nlohmann::json& settings) {
  const std::optional<ModelErrorScaleSetting> setting = read_model_error_scale(settings);
  // An absent key and a fixed scale both fail here, as neither sets a range.
  if (!setting || !setting->fitted) fail("model_error_scale", "is not \"fitted\": its scales have no range");
  return setting->range;
}

FitOptions read_fit_options(const nlohmann::json& settings, std::span<const std::string> bands) {
  FitOptions options;
  // An absent seed stays empty; nothing is drawn here.
  if (const auto it = settings.find("seed"); it != settings.end()) options.seed = read_seed(*it);

  if (const auto it = settings.find("posterior"); it != settings.end()) {
    // A value that is not a string compares unequal to both names and so reaches the failure too.
    if (*it == "refine")
      options.posterior = PosteriorMode::refine;
    else if (*it == "full")
      options.posterior = PosteriorMode::full;
    else
      fail("posterior", "must be \"refine\" or \"full\", not " + quoted_setting(*it));
  }

  if (const auto it = settings.find("model_error"); it != settings.end()) {
    if (!it->is_boolean()) fail("model_error", "must be true or false");
    options.model_error = it->get<bool>();
  }
  // Comes after the key is read, so full mode overrides even an explicit false, though a value of
  // the wrong type has already been refused.
  if (options.posterior == PosteriorMode::full) options.model_error = true;

  // Comes before the key is read, the opposite of model_error: this is only a default, and an
  // explicit "stretch" still wins in full mode.
  if (options.posterior == PosteriorMode::full) options.moves = SamplerMoves::mixed;
  if (const auto it = settings.find("moves"); it != settings.end()) {
    if (*it == "stretch")
      options.moves = SamplerMoves::stretch;
    else if (*it == "mixed")
      options.moves = SamplerMoves::mixed;
    else
      fail("moves", "must be \"stretch\" or \"mixed\", not " + quoted_setting(*it));
  }

  if (const auto it = settings.find("model_sigma"); it != settings.end()) {
    if (it->is_object()) {
      for (const auto& [band, value] : it->items()) {
        // A misspelt band is an error instead of being silently ignored; fitted bands the object
        // leaves out simply get no entry.
        if (std::find(bands.begin(), bands.end(), band) == bands.end())
          fail("model_sigma", "names band \"" + band + "\", which is not fitted");
        options.model_sigma[band] = read_sigma(value, "for band \"" + band + "\" ");
      }
    } else {
      if (!it->is_number()) fail("model_sigma", "must be a number, or an object from band name to number");
      const double sigma = read_sigma(*it, "");
      // One number is copied to each band, so 0.01 with two bands gives two entries of 0.01, and
      // readers need only look up by band.
      for (const std::string& band : bands) options.model_sigma[band] = sigma;
    }
  }
  return options;
}

std::uint64_t drawn_seed() {
  std::random_device device;
  // Joins two draws into the high and low halves. The cast must precede the shift, because
  // shifting a 32-bit value by 32 is undefined.
  return (static_cast<std::uint64_t>(device()) << 32) | device();
}

}  // namespace cbfit
