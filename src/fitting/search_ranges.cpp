/*
 * Builds the list of search ranges by walking the layout in theta order, so that a range's
 * position in the result is the index of its free parameter.
 */
#include "fitting/search_ranges.h"

#include <nlohmann/json.hpp>

#include "inputs/fit_options.h"
#include "inputs/settings.h"

namespace cbfit {

std::vector<Range> search_ranges(const nlohmann::json& settings, const ParameterLayout& layout) {
  // "l3" must be present in every run; its form only matters once a third light is free.
  require_setting(settings, "l3");
  std::vector<Range> ranges;
  for (std::size_t i = 0; i < kSharedCount; ++i)
    if (!layout.shared[i]) ranges.push_back(setting_range(settings, kSharedNames[i]));
  // All free third lights share the one "l3" range, repeated per band.
  for (const auto& l3 : layout.l3)
    if (!l3) ranges.push_back(setting_range(settings, "l3"));
  if (layout.phase_offset) ranges.push_back(setting_range(settings, "phase_offset"));
  if (layout.error_scale)
    for (std::size_t b = 0; b < layout.l3.size(); ++b) ranges.push_back(setting_range(settings, "error_scale"));
  if (layout.model_error_scale) {
    // Looked up once, then copied for each scale the layout counts.
    const Range range = model_error_scale_range(settings);
    for (std::size_t b = 0; b < layout.model_error_scale_count(); ++b) ranges.push_back(range);
  }
  return ranges;
}

}  // namespace cbfit
