#include "inputs/settings.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "util/errors.h"

namespace cbfit {
namespace {

constexpr std::string_view kSettingsFile = "data.json";

[[noreturn]] void fail(std::string_view key, std::string_view what) {
  throw InputError(std::string(kSettingsFile) + ": key \"" + std::string(key) + "\" " + std::string(what));
}

}  // namespace

const nlohmann::json& require_setting(const nlohmann::json& settings, std::string_view key) {
  const auto it = settings.find(key);
  if (it == settings.end()) fail(key, "is missing");
  return *it;
}

nlohmann::json read_settings(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(path.string() + ": cannot open the run settings file");
  std::ostringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  nlohmann::json settings;
  try {
    settings = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw InputError(path.string() + ": not valid JSON (" + e.what() + ")");
  }
  if (!settings.is_object()) throw InputError(path.string() + ": the settings must be one JSON object");
  return settings;
}

bool json_truth(const nlohmann::json& value) noexcept {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return false;
    case nlohmann::json::value_t::boolean: return value.get<bool>();
    case nlohmann::json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float: return value.get<double>() != 0.0;
    case nlohmann::json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: return !value.empty();
    default: return true;
  }
}

bool setting_phase_shift(const nlohmann::json& settings) { return json_truth(require_setting(settings, "phase_shift")); }

double setting_default_sigma(const nlohmann::json& settings) {
  const auto it = settings.find("default_sigma");
  if (it == settings.end()) return kDefaultSigma;
  if (!it->is_number()) fail("default_sigma", "must be a number");
  return it->get<double>();
}

Range setting_range(const nlohmann::json& settings, std::string_view key) {
  const nlohmann::json& value = require_setting(settings, key);
  if (!value.is_array() || value.size() != 2 || !value[0].is_number() || !value[1].is_number())
    fail(key, "must be a range: an array of exactly two numbers [low, high]");
  const Range range{value[0].get<double>(), value[1].get<double>()};
  if (!(range.low <= range.high)) fail(key, "has its lower bound above its upper bound");
  return range;
}

std::size_t setting_count(const nlohmann::json& settings, std::string_view key) {
  const nlohmann::json& value = require_setting(settings, key);
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > 0) return value.get<std::size_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (d >= 1.0 && d < 1e15 && std::floor(d) == d) return static_cast<std::size_t>(d);
  }
  fail(key, "must be a positive whole number");
}

std::optional<std::size_t> setting_threads(const nlohmann::json& settings) {
  if (!settings.contains("threads")) return std::nullopt;
  return setting_count(settings, "threads");
}

}  // namespace cbfit
