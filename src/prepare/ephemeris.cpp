/*
 * Loads and stores the star folder's ephemeris as JSON. Reading checks each value it takes before
 * use and reports a bad one as an InputError that names the key; writing produces the same keys,
 * so a stored ephemeris can be read back for the next band.
 */
#include "prepare/ephemeris.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "inputs/input_file.h"
#include "prepare/output_files.h"
#include "util/errors.h"

namespace cbfit::prepare {

std::optional<Ephemeris> read_ephemeris(const std::filesystem::path& star_dir) {
  const std::filesystem::path file = star_dir / kEphemerisFile;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as a file present and not as a
  // star without an ephemeris.
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return std::nullopt;
  const std::string source = file.string();
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(InputFile(file, 1 << 20).read_all());
  } catch (const nlohmann::json::exception& e) {
    throw InputError(source + ": not valid JSON (" + e.what() + "); remove it or pass --new-ephemeris");
  }
  // It throws on every call despite returning void, and the code after each call relies on that:
  // *number("period", true) never meets an empty optional.
  auto fail = [&](const char* key, const char* what) -> void {
    throw InputError(key_place(source, key) + ": " + what + "; remove the file or pass --new-ephemeris");
  };
  if (!json.is_object()) fail("period", "the file must hold one JSON object");
  Ephemeris e;
  auto number = [&](const char* key, bool required) -> std::optional<double> {
    const auto it = json.find(key);
    // null counts as absent, which matches how write_ephemeris stores an unset error.
    if (it == json.end() || it->is_null()) {
      if (required) fail(key, "is missing");
      return std::nullopt;
    }
    if (!it->is_number() || !std::isfinite(it->get<double>())) fail(key, "must be a finite number");
    return it->get<double>();
  };
  e.period = *number("period", true);
  // Folding divides by the period, so zero must stop here.
  if (!(e.period > 0.0)) fail("period", "must be positive");
  e.t0 = *number("t0", true);
  e.period_error = number("period_error", false);
  e.t0_error = number("t0_error", false);
  // Without this key the default "unknown" stays, and plan_ephemeris then skips its comparison of
  // time systems.
  if (const auto it = json.find("time_system"); it != json.end()) {
    if (!it->is_string()) fail("time_system", "must be a text");
    e.time_system = it->get<std::string>();
  }
  if (const auto it = json.find("method"); it != json.end()) {
    if (!it->is_string()) fail("method", "must be a text");
    e.method = it->get<std::string>();
  }
  if (const auto it = json.find("bands"); it != json.end()) {
    if (!it->is_array()) fail("bands", "must be a list of band names");
    for (const auto& b : *it) {
      if (!b.is_string()) fail("bands", "must be a list of band names");
      e.bands.push_back(b.get<std::string>());
    }
  }
  return e;
}

void write_ephemeris(const std::filesystem::path& star_dir, const Ephemeris& e) {
  // ordered_json writes the keys in the order they are set here; the plain json type would sort
  // them by name.
  nlohmann::ordered_json json;
  json["period"] = e.period;
  json["t0"] = e.t0;
  json["time_system"] = e.time_system;
  json["method"] = e.method;
  json["period_error"] = e.period_error ? nlohmann::ordered_json(*e.period_error) : nlohmann::ordered_json(nullptr);
  json["t0_error"] = e.t0_error ? nlohmann::ordered_json(*e.t0_error) : nlohmann::ordered_json(nullptr);
  json["bands"] = e.bands;
  write_output(star_dir / kEphemerisFile, json.dump(2) + "\n");
}

}  // namespace cbfit::prepare
