/*
 * Reads two optional keys from the settings, each checked before it is stored; an absent key
 * leaves the default of FigureOptions, and the first bad value throws.
 */
#include "inputs/figure_options.h"

#include <cmath>

#include "util/errors.h"

namespace cbfit {

FigureOptions read_figure_options(const nlohmann::json& settings) {
  FigureOptions options;
  if (const auto it = settings.find("truths"); it != settings.end()) {
    if (!it->is_object())
      throw InputError(key_place("data.json", "truths") + " must be an object from parameter name to number");
    for (const auto& [name, value] : it->items()) {
      // The type test must come first: get on a string would throw the JSON library's own error
      // instead of InputError.
      if (!value.is_number() || !std::isfinite(value.get<double>()))
        throw InputError(key_place("data.json", "truths") + " gives \"" + name +
                         "\" a value that is not a finite number");
      options.truths[name] = value.get<double>();
    }
  }
  if (const auto it = settings.find("vector_figures"); it != settings.end()) {
    if (!it->is_boolean()) throw InputError(key_place("data.json", "vector_figures") + " must be true or false");
    options.vector_figures = it->get<bool>();
  }
  return options;
}

}  // namespace cbfit
