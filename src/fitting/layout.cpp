/*
 * Splits starting values into free and fixed parameters and converts between the full set and the
 * compact vector theta. ParChange makes the layout that the other functions read; they walk the
 * nine shared labels first and the third lights second, counting an entry only where its label is
 * free. That common order ties theta[k], the k-th range and the k-th name to one parameter, so a
 * change to one walk must be made in all of them.
 */
#include "fitting/layout.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "inputs/settings.h"

namespace cbfit {

std::size_t ParLayout::free_count() const noexcept {
  std::size_t n = 0;
  for (double label : shared9_labels) n += is_free(label) ? 1 : 0;
  for (double label : l3_labels) n += is_free(label) ? 1 : 0;
  return n;
}

ParLayout ParChange(const Shared9& shared9_in, std::span<const double> l3_by_band) {
  ParLayout layout;
  for (std::size_t i = 0; i < kSharedCount; ++i) {
    const double v = shared9_in[i];
    layout.shared9_labels[i] = is_free(v) ? kFreeMarker : v;
    layout.shared9_fixed[i] = is_free(v) ? 0.0 : v;
  }
  layout.l3_labels.reserve(l3_by_band.size());
  layout.l3_fixed.reserve(l3_by_band.size());
  // Third lights {-1, 0.2} give labels {-1, 0.2} and fixed values {0, 0.2}; the 0 is a filler,
  // since reconstruct_params tests the label before it reads a fixed value.
  for (double v : l3_by_band) {
    layout.l3_labels.push_back(is_free(v) ? kFreeMarker : v);
    layout.l3_fixed.push_back(is_free(v) ? 0.0 : v);
  }
  return layout;
}

void reconstruct_params(std::span<const double> theta, const ParLayout& layout, FullParams& out) {
  // k advances only on free entries: with just q and incl free, theta[0] goes to q, t1 comes from
  // the fixed list and theta[1] goes to incl.
  std::size_t k = 0;
  for (std::size_t i = 0; i < kSharedCount; ++i)
    out.shared_values[i] = is_free(layout.shared9_labels[i]) ? theta[k++] : layout.shared9_fixed[i];
  for (std::size_t b = 0; b < layout.l3_labels.size(); ++b)
    out.l3_values[b] = is_free(layout.l3_labels[b]) ? theta[k++] : layout.l3_fixed[b];
}

FullParams reconstruct_params(std::span<const double> theta, const ParLayout& layout) {
  if (theta.size() != layout.free_count())
    throw std::invalid_argument("reconstruct_params: theta has " + std::to_string(theta.size()) +
                                " entries but the layout has " + std::to_string(layout.free_count()) +
                                " free parameters");
  FullParams out;
  out.l3_values.resize(layout.l3_labels.size());
  reconstruct_params(theta, layout, out);
  return out;
}

std::vector<Range> build_parsearch(const nlohmann::json& settings, const ParLayout& layout) {
  // "l3" must be present in every run; its form only matters once a third light is free.
  require_setting(settings, "l3");
  std::vector<Range> parsearch;
  for (std::size_t i = 0; i < kSharedCount; ++i)
    if (is_free(layout.shared9_labels[i])) parsearch.push_back(setting_range(settings, kSharedNames[i]));
  // All free third lights share one range, pushed once per free band so that the result has
  // free_count() entries.
  for (double label : layout.l3_labels)
    if (is_free(label)) parsearch.push_back(setting_range(settings, "l3"));
  return parsearch;
}

std::vector<std::string> build_param_labels(const ParLayout& layout, std::span<const std::string> band_list) {
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < kSharedCount; ++i)
    if (is_free(layout.shared9_labels[i])) labels.emplace_back(kSharedNames[i]);
  for (std::size_t b = 0; b < layout.l3_labels.size(); ++b)
    if (is_free(layout.l3_labels[b])) labels.push_back(band_list[b] + "_l3");
  return labels;
}

}  // namespace cbfit
