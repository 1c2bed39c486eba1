/*
 * Converts between the compact vector of free values and the full parameter set, and names each
 * free value. make_layout decides what is free, and the other functions walk the layout in one
 * fixed order: shared values, third lights, phase offset, error scales, model-error scales. That
 * order is written out separately in the counting, index, unpacking and naming code, so a change
 * to one must be made in all of them. The length of l3 serves as the number of bands throughout.
 */
#include "parameters/layout.h"

#include <algorithm>
#include <stdexcept>

namespace cbfit {
namespace {

std::optional<double> fixed_value(double starting_value) {
  if (is_free_marker(starting_value)) return std::nullopt;
  return starting_value;
}

}  // namespace

std::size_t ParameterLayout::free_count() const noexcept {
  std::size_t n = 0;
  for (const auto& value : shared) n += value ? 0 : 1;
  for (const auto& value : l3) n += value ? 0 : 1;
  if (phase_offset) ++n;
  if (error_scale) n += l3.size();
  n += model_error_scale_count();
  return n;
}

// The phase offset follows the free shared values and free third lights, so their count is its
// index. With 2 free shared values and 1 free third light it is 3.
std::size_t ParameterLayout::phase_offset_index() const noexcept {
  std::size_t n = 0;
  for (const auto& value : shared) n += value ? 0 : 1;
  for (const auto& value : l3) n += value ? 0 : 1;
  return n;
}

std::size_t ParameterLayout::error_scale_index(std::size_t band) const noexcept {
  return phase_offset_index() + (phase_offset ? 1 : 0) + band;
}

// Passing the band count to error_scale_index gives the place just past the last error scale. With
// the phase offset at 3 and error scales for 3 bands at 4 to 6, the model-error scales start at 7.
// A shared scale has one place, so band is then ignored.
std::size_t ParameterLayout::model_error_scale_index(std::size_t band) const noexcept {
  return error_scale_index(error_scale ? l3.size() : 0) + (model_error_scale_shared ? 0 : band);
}

std::size_t ParameterLayout::model_error_scale_count() const noexcept {
  if (!model_error_scale) return 0;
  return model_error_scale_shared ? 1 : l3.size();
}

// The phase and scale flags keep their false defaults, so the returned layout frees only shared
// values and third lights.
ParameterLayout make_layout(const SharedValues& starting_shared, std::span<const double> l3_by_band) {
  ParameterLayout layout;
  for (std::size_t i = 0; i < kSharedCount; ++i) layout.shared[i] = fixed_value(starting_shared[i]);
  layout.l3.reserve(l3_by_band.size());
  for (double v : l3_by_band) layout.l3.push_back(fixed_value(v));
  return layout;
}

// The cursor k advances only when a free value is taken, so theta must follow the layout's order
// exactly. Fields that are not fitted, such as phase_offset, are left untouched and keep what a
// reused out already held.
void full_parameters(std::span<const double> theta, const ParameterLayout& layout, FullParameters& out) {
  std::size_t k = 0;
  for (std::size_t i = 0; i < kSharedCount; ++i)
    out.shared_values[i] = layout.shared[i] ? *layout.shared[i] : theta[k++];
  for (std::size_t b = 0; b < layout.l3.size(); ++b) out.l3_values[b] = layout.l3[b] ? *layout.l3[b] : theta[k++];
  if (layout.phase_offset) out.phase_offset = theta[k++];
  if (layout.error_scale)
    for (std::size_t b = 0; b < layout.l3.size(); ++b) out.error_scale[b] = theta[k++];
  // The count is 0 when model-error scales are off, so the shared flag alone consumes nothing from
  // theta. A single band without sharing also has a count of 1 but goes to the loop below.
  if (layout.model_error_scale_count() == 1 && layout.model_error_scale_shared)
    std::fill(out.model_error_scale.begin(), out.model_error_scale.end(), theta[k++]);
  else if (layout.model_error_scale)
    for (std::size_t b = 0; b < layout.l3.size(); ++b) out.model_error_scale[b] = theta[k++];
}

FullParameters full_parameters(std::span<const double> theta, const ParameterLayout& layout) {
  // The length is checked here because the overload that fills out reads theta without checking
  // it.
  if (theta.size() != layout.free_count())
    throw std::invalid_argument("full_parameters: theta has " + std::to_string(theta.size()) +
                                " entries but the layout has " + std::to_string(layout.free_count()) +
                                " free parameters");
  FullParameters out;
  out.l3_values.resize(layout.l3.size());
  if (layout.error_scale) out.error_scale.resize(layout.l3.size());
  if (layout.model_error_scale) out.model_error_scale.resize(layout.l3.size());
  full_parameters(theta, layout, out);
  return out;
}

// bands must have a name for each entry of l3, in the same order.
std::vector<std::string> free_names(const ParameterLayout& layout, std::span<const std::string> bands) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kSharedCount; ++i)
    if (!layout.shared[i]) names.emplace_back(kSharedNames[i]);
  for (std::size_t b = 0; b < layout.l3.size(); ++b)
    if (!layout.l3[b]) names.push_back(bands[b] + "_l3");
  if (layout.phase_offset) names.emplace_back("phase_offset");
  if (layout.error_scale)
    for (std::size_t b = 0; b < layout.l3.size(); ++b) names.push_back(bands[b] + "_error_scale");
  if (layout.model_error_scale && layout.model_error_scale_shared)
    names.emplace_back("model_error_scale");
  else if (layout.model_error_scale)
    for (std::size_t b = 0; b < layout.l3.size(); ++b) names.push_back(bands[b] + "_model_error_scale");
  return names;
}

}  // namespace cbfit
