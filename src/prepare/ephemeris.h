#pragma once
// "ephemeris.json" in a star folder: the one ephemeris every band of the star is folded with.
//   {"period": days, "t0": time of phase 0 in the input time system, "time_system": text,
//    "method": "given" | "refined" | "periodogram", "period_error": number or null,
//    "t0_error": number or null, "bands": [band names prepared with it]}
// The first band prepared in a folder fixes it (given, refined on that band, or found by the
// periodogram); later bands take it as it is, unless the user asks for a new one.
// Errors: InputError naming the file and the key for a file that cannot be read or is malformed;
// OutputError (from the text writer) when it cannot be written.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cbfit::prepare {

struct Ephemeris {
  double period = 0.0;
  double t0 = 0.0;
  std::string time_system = "unknown";
  std::string method = "given";
  std::optional<double> period_error, t0_error;
  std::vector<std::string> bands;
};

inline constexpr const char* kEphemerisFile = "ephemeris.json";

// The folder's ephemeris, or nullopt when it has none.
[[nodiscard]] std::optional<Ephemeris> read_ephemeris(const std::filesystem::path& star_dir);

// Writes it as "ephemeris.json" under `star_dir` (replacing it), numbers as shortest round-trip text.
void write_ephemeris(const std::filesystem::path& star_dir, const Ephemeris& ephemeris);

}  // namespace cbfit::prepare
