#include "inputs/fit_options.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "inputs/settings.h"
#include "util/errors.h"

namespace cbfit {
namespace {

[[noreturn]] void fail(std::string_view key, const std::string& what) {
  throw InputError(key_place("data.json", key) + " " + what);
}

std::uint64_t read_seed(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Whole numbers written with a decimal point are exact below 2^53.
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (d >= 0.0 && d < 0x1p53 && std::floor(d) == d) return static_cast<std::uint64_t>(d);
  }
  fail("seed", "must be a whole number from 0 to 18446744073709551615");
}

double read_sigma(const nlohmann::json& value, const std::string& where) {
  if (!value.is_number()) fail("model_sigma", where + "must be a number");
  const double sigma = value.get<double>();
  if (!(sigma >= 0.0) || !std::isfinite(sigma)) fail("model_sigma", where + "must be zero or positive");
  return sigma;
}

}  // namespace

FitOptions read_fit_options(const nlohmann::json& settings, std::span<const std::string> bands) {
  FitOptions options;
  if (const auto it = settings.find("seed"); it != settings.end()) options.seed = read_seed(*it);

  if (const auto it = settings.find("posterior"); it != settings.end()) {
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
  if (options.posterior == PosteriorMode::full) options.model_error = true;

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
        if (std::find(bands.begin(), bands.end(), band) == bands.end())
          fail("model_sigma", "names band \"" + band + "\", which is not fitted");
        options.model_sigma[band] = read_sigma(value, "for band \"" + band + "\" ");
      }
    } else {
      if (!it->is_number()) fail("model_sigma", "must be a number, or an object from band name to number");
      const double sigma = read_sigma(*it, "");
      for (const std::string& band : bands) options.model_sigma[band] = sigma;
    }
  }
  return options;
}

std::uint64_t drawn_seed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) | device();
}

}  // namespace cbfit
