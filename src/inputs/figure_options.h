#pragma once
// The optional settings of the run's figures, read from the run settings:
//   "truths"          an object from parameter name (as in "Par_output.csv", e.g. "q",
//                     "SDSS_g_l3") to its true value: marked in the corner plot and the chains
//                     figure (for tests on synthetic light curves); absent: nothing marked;
//   "vector_figures"  true or false (default false): also write PDF copies of the corner plot
//                     and of the best-fit figure ("step2_corner.pdf", "lc.pdf").
// Errors: InputError naming "data.json" and the key. Pure function; safe on any thread.
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace cbfit {

struct FigureOptions {
  std::map<std::string, double, std::less<>> truths;
  bool vector_figures = false;
};

[[nodiscard]] FigureOptions read_figure_options(const nlohmann::json& settings);

}  // namespace cbfit
