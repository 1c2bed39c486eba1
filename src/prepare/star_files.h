#pragma once
// The files that cbfit-prepare reads and writes in a star's run folder.
//
//  - the input time series: see prepare/time_series_input.h;
//  - "ephemeris.json": see prepare/ephemeris.h;
//  - "Input_Data/<band>.csv": columns Phase, Flux, err, numbers as shortest round-trip text;
//  - "prepare_<band>.png": the folded points (wrapped to -0.2 .. 1.2 as lc.png, coloured by
//    segment, with error bars up to 5000 kept points, every k-th kept point beyond 200,000 (the
//    title says so)), the model, the rejected points, the residuals (their scale set by the kept
//    points) and a title with the star, band, P, T0, counts and reduced chi^2;
//  - "data.json", "Par_input.csv": starting settings and values, written only when missing, with
//    every range inside the surrogates' validity box (kValidityBox);
//  - "bandpass.txt": the band is appended when it is not yet listed.
// Errors: InputError naming file, line and column for bad input; OutputError naming the file for
// a file that cannot be written. Not thread-safe where it plots (PLplot).
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inputs/light_curve.h"
#include "parameters/model_contract.h"
#include "prepare/light_curve_prep.h"

namespace cbfit::prepare {

// Throws InputError naming the option --band when `model_dir` lacks the band's light-curve or
// passband-luminosity model.
void require_band_models(std::string_view band, const std::filesystem::path& model_dir);

// Writes `curve` as "Input_Data/<band>.csv" under `star_dir` (folders created as needed).
void write_band_table(const LightCurve& curve, const std::filesystem::path& star_dir, std::string_view band);

// Draws the figure described above to "prepare_<band>.png" under `star_dir`; `star` names the
// star in the title.
void draw_prepared_curve(const PreparedCurve& prepared, const std::filesystem::path& star_dir, std::string_view band,
                         std::string_view star);

struct StartingRun {
  std::size_t walkers1 = 40, steps1 = 3000;  // stage 1 (steps above the 500-step burn-in)
  std::size_t walkers2 = 40, steps2 = 500;   // stage 2
  std::optional<std::size_t> threads;        // the "threads" key, when given
  std::optional<double> t1;                  // fixes t1 (K) when given, else it is free
  std::optional<std::uint64_t> seed;         // the "seed" key; drawn (below 2^53) when absent
};

// Writes "data.json" and "Par_input.csv" under `star_dir` where they do not exist yet: every
// parameter free with its range the whole validity box, except the spot's colatitude, fixed at
// 90 degrees (a light curve barely constrains it), and t1 when StartingRun::t1 is set; the
// posterior in full mode ("posterior": "full") with a "seed" (below 2^53, so that every JSON
// reader keeps it exact), and the keys for real data: "both_conventions": true,
// "phase_offset": [-0.02, 0.02], "error_scale": [0.5, 5]. Returns the names of the files
// written. InputError when t1 lies outside the box.
std::vector<std::string> write_starting_files(const std::filesystem::path& star_dir, const StartingRun& run);

// Appends `band` to "bandpass.txt" under `star_dir` unless a line already names it. Returns
// whether it was appended.
bool list_band(const std::filesystem::path& star_dir, std::string_view band);

}  // namespace cbfit::prepare
